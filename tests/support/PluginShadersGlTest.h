#pragma once

#include "support/SourceTreeShaders.h"

#include <velquari/Core/Resource.h>

#include <velquari/GL/ContextManager.h>

#include <gtest/gtest.h>

#include <memory>

namespace Velquari::US::Testing
{
	/// A test with the plug-in's shaders served from the source tree and, unless `withContext` is
	/// false, a GL context of its own; skipped where no headless OpenGL 4.5 context can be made.
	class PluginShadersGlTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			try
			{
				GL::ContextManager::get();
			}
			catch (const std::exception& e)
			{
				GTEST_SKIP() << "no headless OpenGL 4.5 context: " << e.what();
			}
			if (withContext())
				m_context = std::make_unique<GL::ScopedContext>();
			Resource::addRepository(&m_shaders);
		}
		void TearDown() override
		{
			Resource::removeRepository(&m_shaders);
			m_context.reset();
		}
		virtual bool withContext() const { return true; }

		std::unique_ptr<GL::ScopedContext> m_context;
		SourceTreeShaders m_shaders;
	};
}
