#pragma once

#include <velquari/Lib/Algorithm.h>

namespace Velquari::Tool
{
	/// Runs the algorithm's `compute` with a current OpenGL context on this thread (GL programs
	/// such as the sampling-position map and the simulated stream's need one); where no context
	/// can be made, the algorithm runs anyway (logged) and reports what it cannot do.
	void computeWithOpenGl(Algorithm& algorithm);
}
