#include <velquari/Core/Descriptor.h>

#include <gtest/gtest.h>

#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace Velquari
{
	namespace
	{
		bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
	}

	TEST(DescriptorTest, ClosesWhatItHoldsOnceNoHandleHoldsItAndNotWhatItReleased)
	{
		int first = -1;
		int second = -1;
		int released = -1;
		{
			Descriptor a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
			Descriptor b(::open("/dev/null", O_RDONLY | O_CLOEXEC));
			first = a.get();
			second = b.get();
			ASSERT_TRUE(a.valid() && b.valid());
			Descriptor moved(std::move(a));
			EXPECT_FALSE(a.valid());
			EXPECT_EQ(moved.get(), first);
			{
				Descriptor c(std::move(b));
				c = std::move(moved);
				EXPECT_EQ(c.get(), first);
			}
			// The descriptor went with the last handle that held it; the one assigned over stays
			// open in the handle it was swapped into.
			EXPECT_FALSE(isOpen(first));
			EXPECT_TRUE(isOpen(second));
			Descriptor d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
			released = d.release();
			EXPECT_FALSE(d.valid());
			EXPECT_EQ(d.get(), -1);
		}
		EXPECT_FALSE(isOpen(second));
		EXPECT_TRUE(isOpen(released));
		::close(released);
	}
}
