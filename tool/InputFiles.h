#pragma once

#include <velquari/Core/OutputTarget.h>

#include <optional>
#include <string>
#include <vector>

namespace Velquari::Tool
{
	/// The files a command reads, opened at its start (O_PATH: never waiting, as a FIFO's open
	/// would) and held open until it ends, so that its outputs are compared with what was opened
	/// (an inode held open is not reused).
	class InputFiles
	{
	public:
		struct Input
		{
			/// What names it on the command line ("--input", "SEQUENCE").
			std::string name;
			std::string path;
			/// -1, and no identity, when the path cannot be opened (its reader says why).
			int fd = -1;
			std::optional<FileIdentity> identity;
		};

		InputFiles() = default;
		~InputFiles();
		InputFiles(const InputFiles&) = delete;
		InputFiles& operator=(const InputFiles&) = delete;

		void add(const std::string& name, const std::string& path);
		const std::vector<Input>& all() const { return m_inputs; }

	private:
		std::vector<Input> m_inputs;
	};
}
