#include <velquari/Core/StandardStreams.h>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace Velquari
{
	bool openClosedStandardDescriptors() noexcept
	{
		for (int fd = 0; fd <= 2; ++fd)
		{
			if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
				continue;
			// Inherited by what the program starts, as a standard descriptor is.
			const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
			if (opened < 0)
				return false;
			// Those below are open by now, so the lowest free number is `fd` itself; should another
			// thread have opened a file meanwhile, that file holds `fd` and is left alone.
			if (opened != fd)
				::close(opened);
		}
		return true;
	}

	void tell(std::FILE* to, std::string_view text) noexcept
	{
		std::fwrite(text.data(), 1, text.size(), to);
	}
}
