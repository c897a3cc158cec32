/*
 * Checks, on the CPU device layer, which thread a retained primary context becomes current on.
 * Testing hooks count the retains, clear the current context and make the context query fail.
 * ensureContext copies the plug-in's check-then-retain pattern, so the retain count shows how
 * often it really retains. Each case runs in its own thread so that it starts with no current
 * context.
 */
#include <velquari/CUDA/Config.h>

#if VELQUARI_CUDA_CPU
#include <velquari/CUDA/Driver.h>
#include <velquari/CUDA/Testing.h>
#include <velquari/CUDA/Utils.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace Velquari::CUDA
{
	namespace
	{
		CUcontext currentContext()
		{
			// Seeded with a non-null value so that a null result proves cuCtxGetCurrent wrote
			// nullptr rather than leaving the variable untouched.
			CUcontext context = reinterpret_cast<CUcontext>(1);
			EXPECT_EQ(cuCtxGetCurrent(&context), CUDA_SUCCESS);
			return context;
		}

		/// What the plug-in does before CUDA work: retain only when no context is current.
		void ensureContext()
		{
			CUcontext context = nullptr;
			// A failed query is treated like no context and also leads to a retain; the
			// failing-query test counts on this.
			if (cuCtxGetCurrent(&context) != CUDA_SUCCESS || !context)
				Utils::PrimaryContext::retain(0);
		}

		TEST(ContextTest, retainMakesAContextCurrentOnTheCallingThreadOnly)
		{
			std::thread([] {
				EXPECT_EQ(currentContext(), nullptr) << "a new thread starts without a context";
				const long long before = Testing::primaryContextRetainCount();
				EXPECT_TRUE(Utils::PrimaryContext::retain(0));
				EXPECT_EQ(Testing::primaryContextRetainCount(), before + 1);
				const CUcontext mine = currentContext();
				EXPECT_NE(mine, nullptr);

				// A thread started after the retain must still see no context, which shows the
				// retain affects only the thread that called it.
				std::thread([] { EXPECT_EQ(currentContext(), nullptr) << "contexts are per thread"; }).join();
				EXPECT_EQ(currentContext(), mine);

				Testing::clearCurrentContext();
				EXPECT_EQ(currentContext(), nullptr);
			}).join();
		}

		TEST(ContextTest, retainIsCalledOncePerThreadWhenTheCheckComesFirst)
		{
			const long long before = Testing::primaryContextRetainCount();
			std::vector<std::thread> threads;
			for (int t = 0; t < 4; ++t)
				threads.emplace_back([] {
					for (int call = 0; call < 5; ++call)
						ensureContext();
					EXPECT_NE(currentContext(), nullptr);
				});
			for (auto& thread : threads)
				thread.join();
			// Four threads each call ensureContext five times, yet there are exactly four retains,
			// because only the first call on each thread finds no context.
			EXPECT_EQ(Testing::primaryContextRetainCount(), before + 4);
		}

		TEST(ContextTest, anotherDeviceCannotBeRetained)
		{
			std::thread([] {
				EXPECT_FALSE(Utils::PrimaryContext::retain(1));
				EXPECT_EQ(currentContext(), nullptr);
			}).join();
		}

		TEST(ContextTest, aFailingContextQueryYieldsNoContext)
		{
			std::thread([] {
				Utils::PrimaryContext::retain(0);
				{
					Testing::ScopedContextQueryFailure failure;
					CUcontext context = reinterpret_cast<CUcontext>(1);
					EXPECT_EQ(cuCtxGetCurrent(&context), CUDA_ERROR_NOT_INITIALIZED);
					// While the hook is active, the failing query still overwrites the non-null
					// seed with nullptr.
					EXPECT_EQ(context, nullptr);

					const long long before = Testing::primaryContextRetainCount();
					ensureContext();
					EXPECT_EQ(Testing::primaryContextRetainCount(), before + 1) << "a failed query leads to a retain";
				}
				EXPECT_NE(currentContext(), nullptr) << "the query works again after the hook";
			}).join();
			// A null output pointer is refused with CUDA_ERROR_INVALID_VALUE, not treated as a
			// query.
			EXPECT_EQ(cuCtxGetCurrent(nullptr), CUDA_ERROR_INVALID_VALUE);
		}
	}
}
#endif
