/*
 * Each lookup reopens and rereads a file under the plug-in folder of QUORVANE_SOURCE_DIR; nothing
 * is cached, so every call to contains or get costs a full read.
 */
#pragma once

#include <velquari/Core/Resource.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace Velquari::US::Testing
{
	/// Serves the plug-in's shaders from the source tree (QUORVANE_SOURCE_DIR of the test program)
	/// under the plug-in's repository name.
	class SourceTreeShaders : public Resource::Repository
	{
	public:
		std::string name() const override { return "VelquariQuorvanePlugin"; }
		// A file that cannot be opened counts as absent.
		bool contains(const std::string_view& name) const override { return read(name).has_value(); }
		std::optional<ByteBuffer> get(const std::string_view& name) override
		{
			const auto text = read(name);
			return text ? std::optional<ByteBuffer>(ByteBuffer(text->begin(), text->end())) : std::nullopt;
		}

	private:
		static std::optional<std::string> read(const std::string_view& name)
		{
			// The name is appended unchanged, so names with subfolders resolve inside the plug-in
			// folder.
			std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/VelquariQuorvanePlugin/" + std::string(name));
			if (!in)
				return std::nullopt;
			std::ostringstream text;
			text << in.rdbuf();
			return text.str();
		}
	};
}
