#pragma once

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

	/// The deciphering key is the byte-wise XOR of the two shares, so that it is nowhere in the
	/// library as it is; the repository builds it when it is constructed.
	extern const std::uint8_t keyShareA[32];
	extern const std::uint8_t keyShareB[32];
}
