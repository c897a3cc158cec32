#pragma once

#include <velquari/GL/ContextManager.h>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>

namespace Velquari::GL::Testing
{
	/// Why no OpenGL 4.5 core context can be made here; empty when it can.
	inline const std::string& glUnavailableReason()
	{
		static const std::string reason = [] {
			try
			{
				ContextManager::get();
				return std::string();
			}
			catch (const std::exception& e)
			{
				return std::string(e.what());
			}
		}();
		return reason;
	}

#define VELQUARI_REQUIRE_GL()                                                                                     \
	if (!::Velquari::GL::Testing::glUnavailableReason().empty())                                                  \
	GTEST_SKIP() << "EGL cannot create a headless OpenGL 4.5 core context on this machine: "                      \
	             << ::Velquari::GL::Testing::glUnavailableReason()

	/// A test with a context of its own current on the test thread.
	class GlTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			VELQUARI_REQUIRE_GL();
			m_context = std::make_unique<ScopedContext>();
		}
		void TearDown() override { m_context.reset(); }

		std::unique_ptr<ScopedContext> m_context;
	};

	/// The text of `f()`'s exception of type E; fails the test when there is none.
	template <class E, class F>
	std::string exceptionMessage(F&& f)
	{
		try
		{
			f();
		}
		catch (const E& e)
		{
			return e.what();
		}
		ADD_FAILURE() << "no exception was thrown";
		return {};
	}
}
