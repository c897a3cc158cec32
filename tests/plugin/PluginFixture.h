#pragma once

#include "model/FrameAcquisition.h"
#include "support/PointScatterers.h"

#include <velquari/Core/Plugin.h>
#include <velquari/Core/PluginManager.h>
#include <velquari/Lib/SharedImageSet.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>

#include <memory>
#include <string>

namespace Velquari::US::Testing
{
	/// The plug-in library of this build tree.
	inline const std::string pluginPath = QUORVANE_PLUGIN_PATH;

	/// Ids the plug-in registers with the host's data-component factory, in registration order.
	inline const std::vector<std::string> pluginComponentIds = {"ChannelDataLayout", "FrameAcquisition",
	                                                            "PulseEchoEvent",    "Transducer",
	                                                            "BeamformingRois",   "PulseEchoSequence",
	                                                            "UltrafastBeamformingRois"};

	/// Whether a plug-in auto-registration guard of that id exists.
	inline bool guardRegistered(const std::string& id)
	{
		const auto ids = PluginAutoRegistrationGuard::registeredIds();
		return std::find(ids.begin(), ids.end(), id) != ids.end();
	}

	/// Whether the plug-in library is mapped into the process. dlclose unmaps it unless something
	/// pins it (glibc keeps libraries with process-unique symbols, as unoptimised builds may have).
	inline bool pluginLibraryMapped()
	{
		void* handle = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
		if (handle)
			dlclose(handle);
		return handle != nullptr;
	}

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
