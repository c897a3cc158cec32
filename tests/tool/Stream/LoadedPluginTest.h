#pragma once

#include "support/Deadline.h"

#include <velquari/Core/PluginManager.h>
#include <velquari/US/UltrasoundComponents.h>

#include <gtest/gtest.h>

#include <memory>

namespace Velquari::Tool::Testing
{
	/// The real plug-in, loaded through its entry points as the host tool loads it, for each test,
	/// under a deadline. `Base` is the test base (`::testing::TestWithParam<...>` for a
	/// parameterised suite).
	template <class Base = ::testing::Test>
	class LoadedPluginTest : public Base
	{
	protected:
		void SetUp() override
		{
			registerUltrasoundComponents();
			plugin = std::make_unique<LoadedPlugin>(QUORVANE_PLUGIN_PATH);
			ASSERT_EQ(plugin->plugin().init(), 0);
		}
		void TearDown() override { plugin.reset(); }

		Velquari::Testing::Deadline deadline;  // first: guards the destruction of everything below
		std::unique_ptr<LoadedPlugin> plugin;
	};
}
