#include "InputFiles.h"

#include <fcntl.h>
#include <unistd.h>

namespace Velquari::Tool
{
	InputFiles::~InputFiles()
	{
		for (const Input& input : m_inputs)
			if (input.fd >= 0)
				::close(input.fd);
	}

	void InputFiles::add(const std::string& name, const std::string& path)
	{
		Input input;
		input.name = name;
		input.path = path;
		// Held as a place, not for reading: opening a FIFO this way waits for no writer, and
		// takes nothing a writer would see as a reader.
		input.fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
		if (input.fd >= 0)
			input.identity = identityOf(input.fd);
		m_inputs.push_back(std::move(input));
	}
}
