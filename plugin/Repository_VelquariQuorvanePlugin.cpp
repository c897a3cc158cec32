/*
 * Serves the plug-in's enciphered resources by name. The default constructor indexes the
 * EmbeddedResources table into a map of chunk views and copies the key. `get` joins a resource's
 * chunks and deciphers them on each call, without caching.
 */
#include "plugin/Repository_VelquariQuorvanePlugin.h"

#include "plugin/EmbeddedResources.h"

#include <velquari/Core/Log.h>

namespace Velquari
{
	Repository_VelquariQuorvanePlugin::Repository_VelquariQuorvanePlugin() : key(EmbeddedResources::key())
	{
		for (std::size_t r = 0; r < EmbeddedResources::resourceCount; ++r)
		{
			const EmbeddedResources::Resource& resource = EmbeddedResources::resources[r];
			// `operator[]` creates the entry, so resources that share a name append their chunks
			// to one list, in table order.
			Chunks& chunks = resources[resource.name];
			for (std::size_t c = 0; c < resource.chunkCount; ++c)
				chunks.emplace_back(resource.chunks[c].data, resource.chunks[c].size);
		}
	}

	Repository_VelquariQuorvanePlugin::Repository_VelquariQuorvanePlugin(
	    std::unordered_map<std::string, Chunks> resources, const std::array<unsigned char, 32>& key)
	    : resources(std::move(resources)), key(key)
	{
	}

	Repository_VelquariQuorvanePlugin::~Repository_VelquariQuorvanePlugin() = default;

	std::string Repository_VelquariQuorvanePlugin::name() const
	{
		return repositoryName;
	}

	bool Repository_VelquariQuorvanePlugin::contains(const std::string_view& name) const
	{
		return resources.find(std::string(name)) != resources.end();
	}

	std::optional<ByteBuffer> Repository_VelquariQuorvanePlugin::get(const std::string_view& name)
	{
		const auto it = resources.find(std::string(name));
		if (it == resources.end())
			return std::nullopt;

		// The cipher's nonce and tag span the whole text: the chunks are deciphered as one.
		std::optional<ByteBuffer> plain;
		if (it->second.size() == 1)
			plain = Cryptography::MonoCypher::decrypt(it->second.front(), key);
		else
		{
			// The total is reserved first so that the inserts never reallocate. For example,
			// chunks of 4096 and 1200 bytes give one 5296-byte buffer.
			std::size_t size = 0;
			for (const ByteBufferView& chunk : it->second)
				size += chunk.size;
			ByteBuffer joined;
			joined.reserve(size);
			for (const ByteBufferView& chunk : it->second)
				if (chunk.size > 0)
					joined.insert(joined.end(), chunk.data, chunk.data + chunk.size);
			plain = Cryptography::MonoCypher::decrypt(joined, key);
		}

		// A failed decipher returns nothing, as a missing name does, but only the failure is
		// logged.
		if (!plain)
			Log::write(Log::Error, logCategory, "Error during decryption of resource {} from repository {}", name,
			           repositoryName);
		return plain;
	}
}
