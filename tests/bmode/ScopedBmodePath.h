#pragma once

#include "bmode/BmodePath.h"
#include "support/ScopedEnvironmentVariable.h"

namespace Velquari::US::Testing
{
	/// Sets the B-mode path variable ("gl", "cpu", or unset for null) for its lifetime and restores
	/// the previous value after.
	class ScopedBmodePath : public Velquari::Testing::ScopedEnvironmentVariable
	{
	public:
		explicit ScopedBmodePath(const char* path) : ScopedEnvironmentVariable(BmodePath::kEnvironmentVariable, path) {}
	};
}
