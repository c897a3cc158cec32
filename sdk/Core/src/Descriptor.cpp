/*
 * Closes the held descriptor on destruction; negative values are skipped.
 */
#include <velquari/Core/Descriptor.h>

#include <unistd.h>

namespace Velquari
{
	Descriptor::~Descriptor()
	{
		if (m_fd >= 0)
			::close(m_fd);
	}
}
