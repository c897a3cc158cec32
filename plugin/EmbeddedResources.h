#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The plug-in's resources as the build enciphered them (EncipherResources writes the definitions
// into the build tree). Only the repository reads them.
namespace Velquari::EmbeddedResources
{
	/// Bytes of one part of an enciphered resource, in the library's constant data.
	struct Chunk
	{
		const std::uint8_t* data;
		std::size_t size;
	};

	/// One resource: its name and its enciphered bytes, split into chunks that are joined in order.
	struct Resource
	{
		const char* name;
		const Chunk* chunks;
		std::size_t chunkCount;
	};

	extern const Resource resources[];
	extern const std::size_t resourceCount;

	/// The deciphering key. It is stored as two shares whose byte-wise XOR it is, so that it is
	/// nowhere in the library as it is; the shares have internal linkage and no symbol names them.
	std::array<unsigned char, 32> key();
}
