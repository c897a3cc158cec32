#pragma once

#include <velquari/Core/ByteBuffer.h>

#include <optional>
#include <string>
#include <string_view>

namespace Velquari::Resource
{
	/// A named store of embedded resources (shaders, scripts) that a plug-in adds to the host.
	class Repository
	{
	public:
		virtual ~Repository() = default;
		virtual std::string name() const = 0;
		/// Whether the repository holds exactly this resource name (case-sensitive).
		virtual bool contains(const std::string_view& name) const = 0;
		/// The resource's bytes, or nothing.
		virtual std::optional<ByteBuffer> get(const std::string_view& name) = 0;
	};

	/// Makes a repository known to the host's resource system; ownership stays with the caller,
	/// which removes it before destroying it. Thread-safe.
	void addRepository(Repository* repository);
	void removeRepository(Repository* repository);

	/// The resource `name` of the repository called `repository`, or nothing.
	std::optional<ByteBuffer> query(std::string_view repository, std::string_view name);
	/// A resource by path "<repository name>/<resource name>" (the first "/" separates them).
	std::optional<ByteBuffer> get(std::string_view path);
}
