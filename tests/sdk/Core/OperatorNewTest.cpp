// The global operator new of our programs (sdk/Core/program/OperatorNew.cpp, linked into this
// test program as into every other): a request that cannot be met throws AllocationFailure with
// the bytes asked for; the nothrow forms return null; the new-handler is asked for room first.
#include <velquari/Core/MemoryBudget.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

namespace Velquari::Testing
{
	namespace
	{
		/// More than malloc gives for any machine: above PTRDIFF_MAX.
		constexpr std::size_t kImpossible = std::numeric_limits<std::size_t>::max() / 2 + 4096;
		/// Beyond what any form could pass on: aligned forms too.
		constexpr std::size_t kAlignment = 256;

		std::string expectedMessage(std::uint64_t bytes)
		{
			const std::uint64_t mib = bytes / (1 << 20) + (bytes % (1 << 20) != 0);
			return "cannot allocate " + std::to_string(bytes) + " bytes (about " + std::to_string(mib) +
			       " MiB) for working data";
		}

		bool sanitized()
		{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
			return true;
#else
			return false;
#endif
		}

		/// Where the new-expressions' results go: an optimiser may drop a new-expression whose
		/// memory is never seen, and its failure with it.
		void* volatile kept = nullptr;

		/// The throwing forms, each asked for `size` bytes.
		struct Form
		{
			const char* name;
			void (*allocateAndRelease)(std::size_t size);
		};
		const Form kThrowingForms[] = {
		    {"new", [](std::size_t size) { ::operator delete(::operator new(size)); }},
		    {"new[]",
		     [](std::size_t size) {
			     kept = new char[size];
			     delete[] static_cast<char*>(kept);
		     }},
		    {"aligned new",
		     [](std::size_t size) {
			     ::operator delete(::operator new(size, std::align_val_t(kAlignment)), std::align_val_t(kAlignment));
		     }},
		    {"aligned new[]",
		     [](std::size_t size) {
			     ::operator delete[](::operator new[](size, std::align_val_t(kAlignment)), std::align_val_t(kAlignment));
		     }},
		};

		int handlerCalls = 0;
	}

	class OperatorNewTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			if (sanitized())
				GTEST_SKIP() << "sanitizer builds keep the sanitizer's operator new";
			handlerCalls = 0;
		}
		void TearDown() override { std::set_new_handler(nullptr); }
	};

	TEST_F(OperatorNewTest, ARequestThatCannotBeMetSaysHowManyBytesItAskedFor)
	{
		for (const std::size_t request : {kImpossible, std::numeric_limits<std::size_t>::max() - 4096})
			for (const Form& form : kThrowingForms)
			{
				SCOPED_TRACE(std::string(form.name) + " of " + std::to_string(request) + " bytes");
				volatile std::size_t size = request;
				try
				{
					form.allocateAndRelease(size);
					ADD_FAILURE() << "allocated";
				}
				catch (const AllocationFailure& e)
				{
					EXPECT_EQ(e.bytes(), request);
					EXPECT_EQ(std::string(e.what()), expectedMessage(request));
				}
			}
	}

	TEST_F(OperatorNewTest, TheNothrowFormsReturnNull)
	{
		volatile std::size_t size = kImpossible;
		const auto alignment = std::align_val_t(kAlignment);
		void* plain = ::operator new(size, std::nothrow);
		void* array = ::operator new[](size, std::nothrow);
		void* aligned = ::operator new(size, alignment, std::nothrow);
		void* alignedArray = ::operator new[](size, alignment, std::nothrow);
		EXPECT_EQ(plain, nullptr);
		EXPECT_EQ(array, nullptr);
		EXPECT_EQ(aligned, nullptr);
		EXPECT_EQ(alignedArray, nullptr);
	}

	TEST_F(OperatorNewTest, TheNewHandlerIsAskedForRoomUntilItGivesUp)
	{
		// The handler frees nothing; the third time it takes itself away and the request fails.
		std::set_new_handler([] {
			if (++handlerCalls == 3)
				std::set_new_handler(nullptr);
		});
		volatile std::size_t size = kImpossible;
		EXPECT_THROW(::operator delete(::operator new(size)), AllocationFailure);
		EXPECT_EQ(handlerCalls, 3);

		// What the handler throws passes through the throwing forms; the nothrow forms return null.
		std::set_new_handler([] {
			++handlerCalls;
			throw std::bad_array_new_length();
		});
		EXPECT_THROW(::operator delete(::operator new(size, std::align_val_t(kAlignment)), std::align_val_t(kAlignment)),
		             std::bad_array_new_length);
		EXPECT_EQ(::operator new(size, std::nothrow), nullptr);
		EXPECT_EQ(handlerCalls, 5);
	}

	TEST_F(OperatorNewTest, RequestsThatFitAreMetAlignedAndDistinct)
	{
		for (const std::size_t alignment : {std::size_t(0), std::size_t(64), std::size_t(4096)})
			for (const std::size_t bytes : {std::size_t(0), std::size_t(1), std::size_t(100000)})
			{
				SCOPED_TRACE(std::to_string(bytes) + " bytes aligned to " + std::to_string(alignment));
				volatile std::size_t size = bytes;
				void* first = alignment ? ::operator new(size, std::align_val_t(alignment)) : ::operator new(size);
				void* second = alignment ? ::operator new[](size, std::align_val_t(alignment), std::nothrow)
				                         : ::operator new[](size, std::nothrow);
				ASSERT_NE(first, nullptr);
				ASSERT_NE(second, nullptr);
				EXPECT_NE(first, second);
				if (alignment)
				{
					EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % alignment, 0u);
					EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % alignment, 0u);
				}
				if (bytes > 0)
					static_cast<volatile char*>(first)[bytes - 1] = 1;
				if (alignment)
				{
					::operator delete(first, std::align_val_t(alignment));
					::operator delete[](second, std::align_val_t(alignment), std::nothrow);
				}
				else
				{
					::operator delete(first);
					::operator delete[](second, std::nothrow);
				}
			}
	}
}
