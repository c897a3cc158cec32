#pragma once

#include "processing/ComputePath.h"

namespace Velquari::US::BmodePath
{
	/// Where envelope detection and log compression compute: as GL programs, or as their CPU forms,
	/// which give the same values.
	using Path = ComputePath;

	/// The environment variable that forces a path: "gl" or "cpu"; unset, empty or "auto" chooses.
	constexpr const char* kEnvironmentVariable = "QUORVANE_BMODE_PATH";

	/// The path for a step run now on the calling thread (`chosenPath` of the variable).
	Path current();
}
