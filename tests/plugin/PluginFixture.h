#pragma once

#include "model/FrameAcquisition.h"
#include "plugin/library/PluginLibrary.h"
#include "support/PointScatterers.h"

#include <velquari/Core/Plugin.h>
#include <velquari/Core/PluginManager.h>
#include <velquari/Lib/SharedImageSet.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace Velquari::US::Testing
{
	/// Loads the real plug-in through its entry points and initialises it; unloads it afterwards.
	class LoadedPluginTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			plugin = std::make_unique<LoadedPlugin>(pluginPath);
			ASSERT_EQ(plugin->plugin().init(), 0);
		}
		void TearDown() override { plugin.reset(); }

		std::unique_ptr<LoadedPlugin> plugin;
	};

	/// A small plane-wave channel-data set (16 elements, 3 events) with one point scatterer.
	inline std::unique_ptr<SharedImageSet> smallChannelDataSet()
	{
		FrameParameters p;
		p.eventType = EventType::PlaneWave;
		p.endDepth = 10;
		p.pulseFrequency = 5e6;
		p.pulseLength = 2;
		p.speedOfSound = 1540000;
		p.maxTransmitAperture = 16;
		p.maxReceiveAperture = 16;
		p.receiveSamplingFrequency = 20e6;
		p.planeWave = {0.2, 1, 3};
		const FrameAcquisition acquisition(Transducer::createLinear(16, 0.3), p);
		ChannelDataFormat format;
		format.pixelType = PixelType::Int16;
		return pointScattererSet(acquisition, {{{0, 5}, 1}}, format);
	}
}
