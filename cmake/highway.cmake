# Google Highway for the fused host forms in src/kernels/host_fast.cpp: one source compiled for
# every vector target, chosen at run time. Debian's libhwy-dev (1.0) installs its CMake package.
find_package(hwy 1.0 REQUIRED)
if(NOT GC_CUDA)
  target_link_libraries(gc_core PUBLIC hwy::hwy)
endif()
