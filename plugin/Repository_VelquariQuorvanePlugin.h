#pragma once

#include <velquari/Core/ByteBuffer.h>
#include <velquari/Core/Cryptography.h>
#include <velquari/Core/Resource.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Velquari
{
	/// The plug-in's embedded resources (GLSL programs, the SIMUS script), stored enciphered in
	/// the library and deciphered on every request. GL programs name them
	/// "VelquariQuorvanePlugin/<name>"; the host's resource system strips the prefix.
	///
	/// The map and the key are filled by the constructor and never change: `contains` and `get`
	/// take no lock and may run on any thread.
	struct Repository_VelquariQuorvanePlugin : public Resource::Repository
	{
		/// Enciphered bytes of one resource, in the order they are joined.
		using Chunks = std::vector<ByteBufferView>;

		static constexpr const char* repositoryName = "VelquariQuorvanePlugin";
		static constexpr const char* logCategory = "Core.Resource.Repository";

		/// The resources embedded in the library.
		Repository_VelquariQuorvanePlugin();
		/// A repository over other enciphered data; the viewed bytes must outlive it.
		Repository_VelquariQuorvanePlugin(std::unordered_map<std::string, Chunks> resources,
		                                  const std::array<unsigned char, 32>& key);
		~Repository_VelquariQuorvanePlugin() override;

		/// "VelquariQuorvanePlugin".
		std::string name() const override;
		/// Whether a resource of exactly this name (case-sensitive, no prefix) is stored.
		bool contains(const std::string_view& name) const override;
		/// The deciphered bytes, or nothing for an unknown name (silently) or for bytes that do not
		/// decipher (logged at level 4 in "Core.Resource.Repository").
		std::optional<ByteBuffer> get(const std::string_view& name) override;

		/// Resource name -> enciphered chunks.
		std::unordered_map<std::string, Chunks> resources;
		std::array<unsigned char, 32> key{};
	};
}
