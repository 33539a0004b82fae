# SPDX-License-Identifier: Apache-2.0
# Google Highway for the fused host forms (src/backends/fused_host/host_fast.cpp and its phases): one source compiled for
# every vector target, chosen at run time. Debian's libhwy-dev (1.0) installs its CMake package;
# the installed gc package finds it again (cmake/gcConfig.cmake.in).
if(NOT GC_CUDA)
  find_package(hwy 1.0 REQUIRED)
  target_link_libraries(gc_lib PRIVATE hwy::hwy)
  # The tests restrict the targets through Highway's test utilities.
  target_link_libraries(gc_internal INTERFACE hwy::hwy)
endif()
