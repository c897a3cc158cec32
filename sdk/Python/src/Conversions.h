#pragma once

// Host data <-> Python objects of the built-in `velquari` module. Callers hold the GIL.

#include <velquari/Lib/Data.h>

#include <pybind11/pybind11.h>

#include <memory>

namespace Velquari::PythonBridge
{
	/// The `velquari` object for an image set or a point cloud (sharing it); None for null.
	/// Throws std::runtime_error for other host data.
	pybind11::object toPython(const std::shared_ptr<Data>& data);
	/// The host data of a `velquari` image set or point cloud; null for None. A set of kind 0 gets
	/// the kind of its images. Throws std::runtime_error for other objects.
	std::shared_ptr<Data> fromPython(const pybind11::handle& object);
}
