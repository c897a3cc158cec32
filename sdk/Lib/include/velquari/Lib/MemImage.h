#pragma once

#include <velquari/Lib/ImageDescriptor.h>
#include <velquari/Lib/PixelType.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace Velquari
{
	/// An image in host memory. `create` returns a `TypedImage` of the descriptor's element
	/// type (half floats: `TypedImage<std::uint16_t>` holding the raw words), zero-filled.
	class MemImage
	{
	public:
		virtual ~MemImage() = default;

		/// Null for an unknown pixel type, a negative extent or fewer than 1 channel; throws
		/// std::invalid_argument when the byte size does not fit in memory addresses.
		static std::unique_ptr<MemImage> create(const ImageDescriptor& descriptor);

		const ImageDescriptor& descriptor() const { return m_descriptor; }
		/// Changes the spacing only; the shape is fixed at creation.
		void setSpacing(const Eigen::Vector3d& spacing) { m_descriptor.spacing = spacing; }

		void* data() { return m_bytes.data(); }
		const void* data() const { return m_bytes.data(); }
		std::size_t byteSize() const { return m_bytes.size(); }

		/// A deep copy of the same dynamic type (for the types `create` makes).
		std::unique_ptr<MemImage> clone() const;

		/// Same descriptor (spacing included) and identical bytes.
		bool operator==(const MemImage& other) const;
		bool operator!=(const MemImage& other) const { return !(*this == other); }

	protected:
		/// Allocates descriptor.byteSize() zero bytes; throws std::invalid_argument for an unknown
		/// pixel type, a negative extent, fewer than 1 channel or a byte size beyond memory addresses.
		explicit MemImage(const ImageDescriptor& descriptor);
		/// Throws std::invalid_argument: `pixelType` cannot be seen as elements of `elementPixelType`
		/// (0: an element type of another size).
		[[noreturn]] static void throwElementMismatch(int pixelType, int elementPixelType);

	private:
		ImageDescriptor m_descriptor;
		std::vector<std::uint8_t> m_bytes;
	};

	namespace detail
	{
		/// The pixel type of element type T, or 0 for a type that is none of them.
		template <class T>
		constexpr int elementPixelType()
		{
			if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t> ||
			              std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint16_t> ||
			              std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
			              std::is_same_v<T, float> || std::is_same_v<T, double>)
				return pixelTypeOf<T>();
			else
				return 0;
		}

		/// Whether elements of T hold samples of `pixelType`: their own code, half floats for
		/// std::uint16_t (raw words), and for other element types any code of the same size.
		template <class T>
		bool elementHolds(int pixelType)
		{
			constexpr int own = elementPixelType<T>();
			if constexpr (own == 0)
				return pixelTypeSize(pixelType) == int(sizeof(T));
			else
				return pixelType == own || (own == PixelType::UInt16 && pixelType == PixelType::HalfFloat);
		}
	}

	/// A `MemImage` seen as elements of T; sample k of pixel (x, y, z) is `at(x, y, z, k)`.
	/// The descriptor's pixel type must be T's (std::invalid_argument otherwise), so that
	/// element access never reinterprets or overruns the samples.
	template <class T>
	class TypedImage : public MemImage
	{
	public:
		explicit TypedImage(const ImageDescriptor& descriptor) : MemImage(descriptor)
		{
			if (!detail::elementHolds<T>(descriptor.pixelType))
				throwElementMismatch(descriptor.pixelType, detail::elementPixelType<T>());
		}

		T* pointer() { return static_cast<T*>(data()); }
		const T* pointer() const { return static_cast<const T*>(data()); }

		T& at(int x, int y, int z = 0, int k = 0) { return pointer()[descriptor().index(x, y, z) * descriptor().channels + k]; }
		const T& at(int x, int y, int z = 0, int k = 0) const
		{
			return pointer()[descriptor().index(x, y, z) * descriptor().channels + k];
		}
		std::size_t size() const { return descriptor().pixelCount() * descriptor().channels; }
	};
}
