#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Velquari
{
	using ByteBuffer = std::vector<std::uint8_t>;

	/// A non-owning view of bytes (constant data of a library, a part of a buffer).
	struct ByteBufferView
	{
		const std::uint8_t* data = nullptr;
		std::size_t size = 0;

		ByteBufferView() = default;
		ByteBufferView(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
		ByteBufferView(const ByteBuffer& buffer) : data(buffer.data()), size(buffer.size()) {}

		/// The bytes as text (no encoding check; embedded NULs are kept).
		std::string toString() const { return data ? std::string(reinterpret_cast<const char*>(data), size) : std::string(); }
	};
}
