# Readiness notices for a service manager; no library beyond the C library.
add_library(tarnwell_notify ${CMAKE_CURRENT_LIST_DIR}/notify.cpp)
