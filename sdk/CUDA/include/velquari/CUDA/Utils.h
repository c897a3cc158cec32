#pragma once

#include <velquari/CUDA/Runtime.h>

namespace Velquari::CUDA::Utils
{
	namespace PrimaryContext
	{
		/// Retains the primary context of `device` and makes it current on the calling thread.
		/// Returns whether that worked (on the CPU device layer: whether `device` is 0).
		bool retain(int device);
	}

	/// Reports a CUDA error: logs "CUDA error <name> (<code>): <description>" at level 4 in
	/// category "CUDA", with `file` and `line` as the message's source location. Returns whether
	/// `error` was an error (cudaSuccess logs nothing and returns false). Never throws.
	bool printError(cudaError_t error, const char* file = "", int line = -1) noexcept;
}
