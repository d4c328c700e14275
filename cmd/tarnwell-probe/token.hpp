// The probe's bearer token: from --token-file, which holds the token alone or is the units'
// environment file, or else from the variable the configuration names.
#pragma once

#include <string>

#include "internal/base/base.hpp"

namespace tarnwell::probe {

// The token from tokenFile when one is given: the token alone, or the value of its line
// NAME=TOKEN when name is given and it has one, trailing line breaks and blanks dropped. Else
// the environment's variable name (empty when name is empty or the variable unset). An error
// when the file cannot be read or holds no token, or the token holds characters a bearer token
// cannot carry: no token is given then, so that none that cannot be used is ever sent.
[[nodiscard]] base::Result<std::string> ReadToken(const std::string& tokenFile,
                                                  const std::string& name);

}  // namespace tarnwell::probe
