/*
 * Reports a CUDA status: cudaSuccess returns false and writes nothing. Any other code is logged
 * once with its name, number, text and call site, and the call returns true.
 */
#include <velquari/CUDA/Utils.h>
#include <velquari/Core/Log.h>

#include <fmt/format.h>

#include <cstdio>

namespace Velquari::CUDA::Utils
{
	bool printError(cudaError_t error, const char* file, int line) noexcept
	{
		if (error == cudaSuccess)
			return false;
		try
		{
			// The filters are checked first, so the message is formatted only when it will be
			// written; a null file becomes empty text.
			if (Log::Error >= Log::g_globalLevel && Log::isAccepted(Log::Error, "CUDA"))
				Log::log(Log::Error, "CUDA",
				         fmt::format("CUDA error {} ({}): {}", cudaGetErrorName(error), int(error),
				                     cudaGetErrorString(error)),
				         file ? file : "", line);
		}
		catch (...)
		{
			// Reporting must not fail its caller (it runs after launches and in destructors).
			std::fputs("[ERROR] CUDA: an error could not be logged\n", stderr);
		}
		return true;
	}
}
