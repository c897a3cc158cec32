#pragma once

#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/SharedImageSet.h>

#include <memory>
#include <string>

namespace Velquari::Tool
{
	/// The full id of `requested`: itself when an algorithm has that full id, else the one
	/// algorithm whose id is its factory's name, a point and `requested`. Throws ToolError(UnknownId).
	std::string resolveAlgorithmId(const std::string& requested);

	/// The algorithm `fullId` for `input` (read from `inputPath`), created through the factory
	/// registry; throws ToolError when the factory declines the data or the creation fails.
	std::unique_ptr<Algorithm> createAlgorithm(const std::string& fullId, SharedImageSet& input,
	                                           const std::string& inputPath);
}
