#pragma once

namespace Velquari::US::BmodePath
{
	/// Where envelope detection and log compression compute: as GL programs, or as their CPU forms,
	/// which give the same values.
	enum class Path
	{
		Gl,
		Cpu
	};

	/// The environment variable that forces a path: "gl" or "cpu"; unset, empty or "auto" chooses.
	constexpr const char* kEnvironmentVariable = "QUORVANE_BMODE_PATH";

	/// The path for a step run now on the calling thread: the forced one, else GL where the thread's
	/// current context renders on a GPU, and the CPU where it renders in software (llvmpipe) or
	/// where the thread has no context (a temporary one would only add its own cost). Logs a
	/// warning, once, for a value of the variable it does not know, and chooses.
	Path current();
}
