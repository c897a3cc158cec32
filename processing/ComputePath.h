#pragma once

namespace Velquari::US
{
	/// Where a step that has a GL program and a CPU form with the same values computes.
	enum class ComputePath
	{
		Gl,
		Cpu
	};

	/// The path for a step run now on the calling thread: the one the environment variable
	/// `variable` forces ("gl" or "cpu"), else GL where the thread's current context renders on a
	/// GPU, and the CPU where it renders in software (llvmpipe) or where the thread has no context
	/// (a temporary one would only add its own cost). Any other value than those, "auto" or empty
	/// is logged as a warning in `logCategory`, once per variable, and the path is chosen.
	ComputePath chosenPath(const char* variable, const char* logCategory);
}
