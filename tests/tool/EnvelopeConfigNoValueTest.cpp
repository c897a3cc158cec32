#include "ToolFixture.h"

#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <vector>

namespace Velquari::Tool::Testing
{
	class EnvelopeConfigNoValueTest : public ToolTest, public ::testing::WithParamInterface<int>
	{
	};

	// 0 dB is the envelope of the largest echo of the beamformed file: never the beamformer's "no
	// value" (-32768 in int16, NaN in float) outside the frame, whether the file kept the mask or,
	// written before masks were kept, holds the samples only.
	TEST_P(EnvelopeConfigNoValueTest, ZeroDecibelsIsTheLargestEchoNotTheNoValue)
	{
		const int pixelType = GetParam();
		// A sector of plane waves: the beamformed rectangle has pixels outside the frame.
		const US::FrameAcquisition acquisition = linearPlaneWaveAcquisition(64, 20, 0.8, 15);
		US::Testing::ChannelDataFormat format;
		format.pixelType = pixelType;
		const std::string channels = writeSet(
		    *US::Testing::pointScattererSet(acquisition, {{Eigen::Vector2d(-4, 12), 1}, {Eigen::Vector2d(3, 7), 0.5}}, format),
		    "channels.qxf");
		Properties beamforming("Beamforming");
		beamforming.setParam("outputSize", Eigen::Vector2i(64, 512));
		// Below saturation: the peak is an echo of its own, not the bound.
		beamforming.setParam("outputValueScaling", 0.002);
		const std::string config = writeXml(beamforming, "beamforming.xml");
		const std::string beamformed = scratch.file("beamformed.qxf");
		const RunResult bf = velquari({"run", "Beamforming", "--config", config, "--input", channels, "--output", beamformed});
		ASSERT_EQ(bf.exitCode, 0) << bf.err;

		const auto set = readImageSet(beamformed);
		ASSERT_TRUE(set);
		ASSERT_NE(set->get(0)->mask(), nullptr);
		// The largest magnitude of the samples that hold a value, found here from the samples.
		double peak = 0;
		std::size_t noValue = 0;
		const MemImage& mem = set->get(0)->mem();
		visitPixelType(pixelType, [&](auto tag) {
			using T = typename decltype(tag)::type;
			const T* samples = static_cast<const T*>(mem.data());
			for (std::size_t i = 0; i < mem.descriptor().pixelCount(); ++i)
			{
				const double v = double(samples[i]);
				const bool none = pixelType == PixelType::Int16 ? v == -32768 : std::isnan(v);
				noValue += none;
				if (!none)
					peak = std::max(peak, std::abs(v));
			}
		});
		ASSERT_GT(noValue, 1000u);
		ASSERT_GT(peak, 0);
		ASSERT_LT(peak, 32767);

		// The same samples in a file without the mask.
		set->get(0)->setMask(nullptr);
		const std::string withoutMask = writeSet(*set, "without-mask.qxf");
		std::vector<double> references;
		for (const std::string& input : {beamformed, withoutMask})
		{
			SCOPED_TRACE(input);
			const std::string envelope = scratch.file("envelope.xml");
			const RunResult r = run(ENVELOPE_CONFIG, {input, envelope}, scratch);
			ASSERT_EQ(r.exitCode, 0) << r.err;
			const auto written = Properties::readXmlFile(envelope);
			ASSERT_NE(written, nullptr);
			double reference = 0;
			EXPECT_TRUE(written->param("referenceAmplitude", reference));
			EXPECT_NE(r.out.find(fmt::format("0 dB at {:g}\n", reference)), std::string::npos) << r.out;
			// The envelope of the largest echo, which lies close to its largest sample; the no
			// value would put it near 32768 or beyond.
			EXPECT_NEAR(reference, peak, 0.25 * peak);
			references.push_back(reference);
		}
		ASSERT_EQ(references.size(), 2u);
		EXPECT_EQ(references[0], references[1]) << "with and without the mask";
	}

	INSTANTIATE_TEST_SUITE_P(PixelTypes, EnvelopeConfigNoValueTest, ::testing::Values(PixelType::Int16, PixelType::Float),
	                         [](const ::testing::TestParamInfo<int>& info) {
		                         return info.param == PixelType::Int16 ? std::string("Int16") : std::string("Float");
	                         });
}
