#pragma once

#include "ToolRunner.h"

#include "model/BeamformingRois.h"
#include "model/ChannelDataLayout.h"
#include "model/FrameAcquisition.h"
#include "support/PointScatterers.h"

#include <velquari/Core/Properties.h>
#include <velquari/Lib/DataComponentFactory.h>
#include <velquari/Lib/ImageFile.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace Velquari::Tool::Testing
{
	inline const std::string toolPath = VELQUARI_TOOL;
	inline const std::string pluginPath = QUORVANE_PLUGIN_PATH;

	/// The --simus-time-limit (s) of runs whose stand-in simulator does not return in time (its
	/// simulation or the import of pymust). The limit bounds the whole start-up of SIMUS too, which
	/// imports numpy and the `velquari` module for real: up to a second on a machine loaded to five
	/// times its cores, longer under the sanitizers. So that the limit stops the step the test makes
	/// slow and nothing else, it leaves the real imports a wide margin.
	inline const std::string neverReturningSimusLimit = "10";

	/// Runs the built `velquari` in a scratch folder of the test's own.
	class ToolTest : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite()
		{
			// This process reads the files the tool writes: it needs the model's component types.
			DataComponentFactory& f = DataComponentFactory::get();
			f.registerComponent("FrameAcquisition", [] { return std::make_unique<US::FrameAcquisition>(); });
			f.registerComponent("ChannelDataLayout", [] { return std::make_unique<US::ChannelDataLayout>(); });
			f.registerComponent("BeamformingRois", [] { return std::make_unique<US::BeamformingRois>(); });
		}

		RunResult velquari(const std::vector<std::string>& arguments) const { return run(toolPath, arguments, scratch); }

		/// Writes `set` into the scratch folder and returns the path.
		std::string writeSet(const SharedImageSet& set, const std::string& name) const
		{
			const std::string path = scratch.file(name);
			std::string error;
			EXPECT_TRUE(writeImageSet(set, path, &error)) << error;
			return path;
		}

		std::string writeXml(const Properties& p, const std::string& name) const
		{
			const std::string path = scratch.file(name);
			EXPECT_TRUE(p.writeXmlFile(path));
			return path;
		}

		std::string writeText(const std::string& text, const std::string& name) const
		{
			const std::string path = scratch.file(name);
			std::ofstream(path, std::ios::binary) << text;
			return path;
		}

		/// Runs the tool with the SIMUS stand-in of tests/simulation/python made to sleep for days,
		/// that is a simulator that never returns; its temporary files go to the scratch folder.
		RunResult velquariWithNeverReturningSimus(const std::vector<std::string>& arguments) const
		{
			return velquariWithSimusStandIn("sleep", 1000000, arguments);
		}

		/// Runs the tool with the SIMUS stand-in of tests/simulation/python behaving as `behaviour`
		/// for `seconds` where it sleeps or loops (see there); its temporary files go to the scratch
		/// folder.
		RunResult velquariWithSimusStandIn(const std::string& behaviour, double seconds,
		                                   const std::vector<std::string>& arguments) const
		{
			const std::filesystem::path tmp = scratch.file("tmp");
			std::filesystem::create_directories(tmp);
			setenv("TMPDIR", tmp.c_str(), 1);
			setenv("PYTHONPATH", QUORVANE_SOURCE_DIR "/tests/simulation/python", 1);
			setenv("PYMUST_STAND_IN", behaviour.c_str(), 1);
			setenv("PYMUST_STAND_IN_SLEEP", std::to_string(seconds).c_str(), 1);
			setenv("PYMUST_STAND_IN_IMPORT_ENDED", scratch.file("simus-import-ended").c_str(), 1);
			RunResult r = velquari(arguments);
			unsetenv("PYMUST_STAND_IN_IMPORT_ENDED");
			unsetenv("PYMUST_STAND_IN_SLEEP");
			unsetenv("PYMUST_STAND_IN");
			unsetenv("PYTHONPATH");
			unsetenv("TMPDIR");
			return r;
		}

		/// Whether an import of the stand-in that sleeps or loops ended in the last run of
		/// `velquariWithSimusStandIn`: a run that ended first did not wait for it.
		bool simusStandInImportEnded() const { return std::filesystem::exists(scratch.file("simus-import-ended")); }

		ScratchDirectory scratch;
	};

	/// End depth (mm) of `smallAcquisition`.
	constexpr double smallEndDepth = 10;

	/// `events` plane waves over `angleRange` rad from a linear array of `elements` elements 0.3 mm
	/// apart, all transmitting and receiving: 5 MHz pulses of 2 cycles, 1540 m/s, `endDepth` mm
	/// deep, sampled at 20 MHz. Written out here rather than taken from the tool, so that tests
	/// of the tool's own acquisitions compare them with an independent description.
	inline US::FrameAcquisition linearPlaneWaveAcquisition(int elements, double endDepth, double angleRange, int events)
	{
		US::FrameParameters p;
		p.eventType = US::EventType::PlaneWave;
		p.endDepth = endDepth;
		p.pulseFrequency = 5e6;
		p.pulseLength = 2;
		p.speedOfSound = 1540000;
		p.maxTransmitAperture = elements;
		p.maxReceiveAperture = elements;
		p.receiveSamplingFrequency = 20e6;
		p.planeWave = {angleRange, 1, events};
		return US::FrameAcquisition(US::Transducer::createLinear(elements, 0.3), p);
	}

	/// A linear array of 16 elements (pitch 0.3 mm), three plane waves over 0.2 rad, down to 10 mm.
	inline US::FrameAcquisition smallAcquisition() { return linearPlaneWaveAcquisition(16, smallEndDepth, 0.2, 3); }

	/// Int16 channel data of one point scatterer at `position` (mm: x lateral, y depth).
	inline std::unique_ptr<SharedImageSet> smallChannelData(const Eigen::Vector2d& position)
	{
		US::Testing::ChannelDataFormat format;
		format.pixelType = PixelType::Int16;
		return US::Testing::pointScattererSet(smallAcquisition(), {{position, 1}}, format);
	}
}
