// The built-in module `velquari`: the host's image sets and point clouds in Python.
//
//   image = velquari.SharedImage(array, spacing=(1, 1, 1))   # (height, width), (slices, height,
//   image.numpy(); image.spacing                             #  width) or (..., channels)
//   s = velquari.SharedImageSet([image, ...]); s.add(image); len(s); s[0]; s.kind; s.modality
//   cloud = velquari.PointCloud(points, weights=None)        # points (N, 3) in mm
//   cloud.points; cloud.weights                              # (N, 3) and (N,) or None

#include "Conversions.h"

#include <velquari/Lib/ImageDescriptor.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Lib/PointCloud.h>
#include <velquari/Lib/SharedImage.h>
#include <velquari/Lib/SharedImageSet.h>

#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace Velquari::PythonBridge
{
	namespace
	{
		/// Pixel types and the numpy types of their samples (half floats keep their bits as float16).
		constexpr std::pair<int, const char*> numpyTypes[] = {
		    {PixelType::Int8, "int8"},   {PixelType::UInt8, "uint8"},   {PixelType::Int16, "int16"},
		    {PixelType::UInt16, "uint16"}, {PixelType::Int32, "int32"},   {PixelType::UInt32, "uint32"},
		    {PixelType::Float, "float32"}, {PixelType::Double, "float64"}, {PixelType::HalfFloat, "float16"}};

		const char* numpyTypeName(int pixelType)
		{
			// A linear search of the table; any pixel type missing from it, for example a type
			// with no numpy counterpart listed, throws.
			for (const auto& [type, name] : numpyTypes)
				if (type == pixelType)
					return name;
			throw std::runtime_error("Image of unknown pixel type " + std::to_string(pixelType));
		}

		int pixelTypeOfNumpy(const std::string& numpyName)
		{
			// Matched against the dtype's string form, such as "float32", so bool or complex
			// arrays throw std::invalid_argument.
			for (const auto& [type, name] : numpyTypes)
				if (numpyName == name)
					return type;
			throw std::invalid_argument("No image pixel type for numpy arrays of type " + numpyName);
		}

		std::shared_ptr<SharedImage> imageFromArray(const py::array& input, const Eigen::Vector3d& spacing)
		{
			// Converts the input to a C-contiguous array, so the single memcpy below reads samples
			// in row-major order; the result is null when the input cannot be converted.
			py::array array = py::array::ensure(input, py::array::c_style);
			if (!array)
				throw std::invalid_argument("An image needs a numpy array");
			const int pixelType = pixelTypeOfNumpy(py::str(array.dtype()));
			const auto ndim = array.ndim();
			if (ndim < 2 || ndim > 4)
				throw std::invalid_argument("An image array has 2 to 4 dimensions: (height, width), (slices, height, "
				                            "width) or (slices, height, width, channels); this one has " +
				                            std::to_string(ndim));
			std::vector<py::ssize_t> shape(array.shape(), array.shape() + ndim);
			// Pads the shape to (slices, height, width, channels): (480, 640) becomes (1, 480,
			// 640, 1) and (20, 480, 640) becomes (20, 480, 640, 1), so a 3D array always means
			// slices, never channels.
			if (ndim == 2)
				shape.insert(shape.begin(), 1);
			if (shape.size() == 3)
				shape.push_back(1);
			// The 2^30 bound keeps every extent within int for the descriptor below.
			for (const py::ssize_t extent : shape)
				if (extent < 1 || extent > (1 << 30))
					throw std::invalid_argument("An image array must not have an empty or huge extent");
			// The descriptor takes width, height, slices and channels, hence the reversed indices
			// 2, 1, 0, 3.
			ImageDescriptor descriptor(pixelType, int(shape[2]), int(shape[1]), int(shape[0]), int(shape[3]));
			descriptor.spacing = spacing;
			std::unique_ptr<MemImage> image = MemImage::create(descriptor);
			// Copies descriptor.byteSize() bytes from the contiguous numpy buffer into the newly
			// allocated image.
			std::memcpy(image->data(), array.data(), descriptor.byteSize());
			return std::make_shared<SharedImage>(std::move(image));
		}

		py::array arrayFromImage(SharedImage& image)
		{
			const MemImage& mem = image.mem();
			const ImageDescriptor& d = mem.descriptor();
			// The channel axis is added only when there are several channels, so an image made
			// from a (2, 3, 4, 1) array returns a (2, 3, 4) array.
			std::vector<py::ssize_t> shape{d.slices, d.height, d.width};
			if (d.channels > 1)
				shape.push_back(d.channels);
			py::array array(py::dtype(numpyTypeName(d.pixelType)), shape);
			// The samples are copied, so changing the returned array does not change the image.
			std::memcpy(array.mutable_data(), mem.data(), d.byteSize());
			return array;
		}

		Eigen::Vector3d spacingFrom(const py::sequence& spacing)
		{
			if (py::len(spacing) != 3)
				throw std::invalid_argument("The spacing has three values (x, y, z) in mm");
			// Each element is cast to double; a non-numeric element makes pybind11 throw a cast
			// error.
			return {spacing[0].cast<double>(), spacing[1].cast<double>(), spacing[2].cast<double>()};
		}

		std::shared_ptr<PointCloud> pointCloudFrom(const py::array_t<double, py::array::c_style | py::array::forcecast>& points,
		                                           const py::object& weights)
		{
			if (points.ndim() != 2 || points.shape(1) != 3)
				throw std::invalid_argument("The points of a point cloud are an (N, 3) array in mm");
			// With forcecast, the points arrive as C-contiguous doubles whatever their input type,
			// and each row becomes one point.
			std::vector<Eigen::Vector3d> list(std::size_t(points.shape(0)));
			for (std::size_t i = 0; i < list.size(); ++i)
				list[i] = {points.at(i, 0), points.at(i, 1), points.at(i, 2)};
			auto cloud = std::make_shared<PointCloud>(std::move(list), 0, 0, std::string());
			if (!weights.is_none())
			{
				// The weights go through the same conversion to contiguous doubles, and w.shape(0)
				// values are copied.
				auto w = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(weights);
				if (!w || w.ndim() != 1)
					throw std::invalid_argument("The weights of a point cloud are an (N,) array");
				cloud->setWeights(std::vector<double>(w.data(), w.data() + w.shape(0)));
			}
			return cloud;
		}
	}

	py::object toPython(const std::shared_ptr<Data>& data)
	{
		if (!data)
			return py::none();
		// Importing the module first makes sure its classes are registered with pybind11 before
		// py::cast looks them up.
		py::module_::import("velquari");
		// The Python object shares ownership of the set or cloud, so changes made in Python are
		// seen by the host.
		if (auto set = std::dynamic_pointer_cast<SharedImageSet>(data))
			return py::cast(set);
		if (auto cloud = std::dynamic_pointer_cast<PointCloud>(data))
			return py::cast(cloud);
		throw std::runtime_error("Host data of this type cannot be passed to Python");
	}

	std::shared_ptr<Data> fromPython(const py::handle& object)
	{
		if (object.is_none())
			return nullptr;
		if (py::isinstance<SharedImageSet>(object))
		{
			auto set = object.cast<std::shared_ptr<SharedImageSet>>();
			// This sets the kind on the shared set itself, so the host's object changes too, not
			// only the returned pointer.
			if (set->kind() == 0)
				set->setKind(set->kindOfImages());
			return set;
		}
		if (py::isinstance<PointCloud>(object))
			return object.cast<std::shared_ptr<PointCloud>>();
		throw std::runtime_error("Python returned an object of type " +
		                         std::string(py::str(py::type::handle_of(object).attr("__name__"))) +
		                         ", which is not host data (an image set or a point cloud)");
	}
}

// Registered as a built-in module by the interpreter's start (not at load time, so that this
// library can be loaded again while Python runs).
PYBIND11_MODULE(velquari, m)
{
	using namespace Velquari;
	using namespace Velquari::PythonBridge;
	m.doc() = "The host's image sets and point clouds as numpy arrays";

	// Images are created from numpy arrays, with the spacing defaulting to (1, 1, 1).
	py::class_<SharedImage, std::shared_ptr<SharedImage>>(m, "SharedImage")
	    .def(py::init([](const py::array& array, const py::sequence& spacing) {
		         return imageFromArray(array, spacingFrom(spacing));
	         }),
	         py::arg("array"), py::arg("spacing") = py::make_tuple(1.0, 1.0, 1.0))
	    .def("numpy", &arrayFromImage, "A copy of the samples: (slices, height, width) or (..., channels)")
	    .def_property(
	        "spacing",
	        [](SharedImage& image) {
		        const Eigen::Vector3d s = image.mem().descriptor().spacing;
		        return py::make_tuple(s.x(), s.y(), s.z());
	        },
	        [](SharedImage& image, const py::sequence& spacing) {
		        image.mem().setSpacing(spacingFrom(spacing));
		        // setDirtyMem is called after the memory image's spacing is changed.
		        image.setDirtyMem();
	        })
	    .def_property_readonly("shape", [](const SharedImage& image) {
		    const ImageDescriptor& d = image.descriptor();
		    // Always four values, channels included, unlike numpy(), which drops a single channel.
		    return py::make_tuple(d.slices, d.height, d.width, d.channels);
	    });

	py::class_<SharedImageSet, std::shared_ptr<SharedImageSet>>(m, "SharedImageSet")
	    .def(py::init([](const py::list& images) {
		         auto set = std::make_shared<SharedImageSet>();
		         for (const py::handle& image : images)
			         set->add(image.cast<std::shared_ptr<SharedImage>>());
		         return set;
	         }),
	         py::arg("images") = py::list())
	    .def("add", [](SharedImageSet& set, std::shared_ptr<SharedImage> image) { set.add(std::move(image)); })
	    .def("__len__", &SharedImageSet::size)
	    .def("__getitem__",
	         [](const SharedImageSet& set, int i) {
		         // Negative indices count from the end as in Python: -1 in a set of 3 gives 2.
		         if (i < 0)
			         i += set.size();
		         if (i < 0 || i >= set.size())
			         throw py::index_error("image index out of range");
		         return set.get(i);
	         })
	    .def_property("kind", &SharedImageSet::kind, &SharedImageSet::setKind)
	    .def_property("modality", &SharedImageSet::modality, &SharedImageSet::setModality);

	py::class_<PointCloud, std::shared_ptr<PointCloud>>(m, "PointCloud")
	    .def(py::init(&pointCloudFrom), py::arg("points"), py::arg("weights") = py::none())
	    .def("__len__", &PointCloud::size)
	    .def_property_readonly("points",
	                           [](const PointCloud& cloud) {
		                           // Each access builds a new (N, 3) float64 array, so writing
		                           // into it leaves the cloud unchanged.
		                           py::array_t<double> array({py::ssize_t(cloud.size()), py::ssize_t(3)});
		                           auto out = array.mutable_unchecked<2>();
		                           for (int i = 0; i < cloud.size(); ++i)
			                           for (int k = 0; k < 3; ++k)
				                           out(i, k) = cloud.points()[std::size_t(i)][k];
		                           return array;
	                           })
	    .def_property_readonly("weights", [](const PointCloud& cloud) -> py::object {
		    // A cloud with no weights, including one given an empty weights array, reads back
		    // None.
		    if (cloud.weights().empty())
			    return py::none();
		    // Constructing the array from a pointer with no base object copies the weights into
		    // numpy-owned memory.
		    return py::array_t<double>(py::ssize_t(cloud.weights().size()), cloud.weights().data());
	    });
}
