// The one place the OpenCL host header is included: every user of this layer agrees on the
// 1.2-level API, which both PoCL and the vendor GPU drivers serve.
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>
