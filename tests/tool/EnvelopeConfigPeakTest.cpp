#include "ToolFixture.h"

#include <velquari/Lib/Mask.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace Velquari::Tool::Testing
{
	namespace
	{
		constexpr const char* kAboveReference = "above the reference amplitude";
		/// The beamformer's "outputValueScaling" that keeps the small data's int16 echoes below +-32767.
		constexpr double kBelowTheBound = 0.01;

		/// The largest magnitude (all channels) among the pixels of slices [first, last) of
		/// `image` that its mask leaves, NaN left out: a plain loop over the samples.
		double largestMagnitude(const SharedImage& image, int first, int last)
		{
			const MemImage& mem = image.mem();
			const ImageDescriptor& d = mem.descriptor();
			double largest = 0;
			visitPixelType(d.pixelType, [&](auto tag) {
				using T = typename decltype(tag)::type;
				if constexpr (std::is_arithmetic_v<T>)
				{
					const T* samples = static_cast<const T*>(mem.data());
					for (int z = first; z < last; ++z)
						for (int y = 0; y < d.height; ++y)
							for (int x = 0; x < d.width; ++x)
							{
								const T* pixel = samples + d.index(x, y, z) * std::size_t(d.channels);
								if (image.mask() && image.mask()->maskValue(x, y, z, pixel) == 0)
									continue;
								double sum = 0;
								for (int c = 0; c < d.channels; ++c)
									sum += double(pixel[c]) * double(pixel[c]);
								if (std::sqrt(sum) > largest)
									largest = std::sqrt(sum);
							}
				}
			});
			return largest;
		}

		double writtenReference(const std::string& xml)
		{
			const auto written = Properties::readXmlFile(xml);
			double reference = 0;
			EXPECT_TRUE(written && written->param("referenceAmplitude", reference)) << xml;
			return reference;
		}

		/// As log compression compares: the magnitude over the single-precision reference.
		bool clipsNothingUpTo(double reference, double magnitude) { return double(float(reference)) >= magnitude; }
	}

	class EnvelopeConfigPeakTest : public ToolTest
	{
	protected:
		/// The envelope of `beamformed` as envelope detection computes it with the frequencies of
		/// `envelopeXml`, every row kept and no log compression: the step's own output, read back.
		std::unique_ptr<SharedImageSet> envelopeOf(const std::string& beamformed, const std::string& envelopeXml)
		{
			auto iq = Properties::readXmlFile(envelopeXml);
			if (!iq)
				return nullptr;
			iq->setParam("logCompression", false);
			iq->setParam("decimationFactor", 1);
			const std::string output = scratch.file("iq.qxf");
			const RunResult r = velquari({"run", "EnvelopeDetection", "--config", writeXml(*iq, "iq.xml"), "--input",
			                              beamformed, "--output", output});
			EXPECT_EQ(r.exitCode, 0) << r.err;
			return readImageSet(output);
		}

		/// Beamforms `channels` into 32 x 1024 pixels, one slice or one per event.
		std::unique_ptr<SharedImageSet> beamform(const std::string& channels, bool coherent, double scaling = 1)
		{
			Properties beamforming("Beamforming");
			beamforming.setParam("outputSize", Eigen::Vector2i(32, 1024));
			beamforming.setParam("coherentCompounding", coherent);
			beamforming.setParam("outputValueScaling", scaling);
			const std::string output = scratch.file("beamformed.qxf");
			const RunResult r = velquari({"run", "Beamforming", "--config", writeXml(beamforming, "beamforming.xml"),
			                              "--input", channels, "--output", output});
			EXPECT_EQ(r.exitCode, 0) << r.err;
			return readImageSet(output);
		}
	};

	struct SliceCase
	{
		const char* name;
		int pixelType;
		bool coherent;
		/// The last slice's samples are multiplied by it (float only).
		float lastSliceGain;
	};

	// 0 dB is the largest magnitude of the envelope envelope detection computes, over every slice
	// (a file beamformed without coherent compounding holds one per event), not the largest RF
	// sample of the first slice: the run configured with it clips no pixel.
	TEST_F(EnvelopeConfigPeakTest, ZeroDecibelsIsTheEnvelopesPeakOverEverySlice)
	{
		const SliceCase cases[] = {{"float, one slice", PixelType::Float, true, 1},
		                           {"int16, a slice per event", PixelType::Int16, false, 1},
		                           {"float, a slice per event", PixelType::Float, false, 1},
		                           {"float, a brighter last slice", PixelType::Float, false, 4}};
		for (const SliceCase& c : cases)
		{
			SCOPED_TRACE(c.name);
			US::Testing::ChannelDataFormat format;
			format.pixelType = c.pixelType;
			const std::string channels =
			    writeSet(*US::Testing::pointScattererSet(smallAcquisition(), {{Eigen::Vector2d(0, 5), 1}}, format),
			             "channels.qxf");
			// Int16 below the beamformer's bound: no echo clipped.
			const auto set = beamform(channels, c.coherent, c.pixelType == PixelType::Int16 ? kBelowTheBound : 1);
			ASSERT_TRUE(set && set->size() == 1);
			const int slices = set->get(0)->descriptor().slices;
			ASSERT_EQ(slices, c.coherent ? 1 : 3);
			if (c.lastSliceGain != 1)
			{
				auto& samples = dynamic_cast<TypedImage<float>&>(set->get(0)->mem());
				const ImageDescriptor& d = samples.descriptor();
				for (int y = 0; y < d.height; ++y)
					for (int x = 0; x < d.width; ++x)
						samples.at(x, y, slices - 1) *= c.lastSliceGain;
				set->get(0)->setDirtyMem();
			}
			const std::string beamformed = writeSet(*set, "input.qxf");

			const std::string envelope = scratch.file("envelope.xml");
			const RunResult config = run(ENVELOPE_CONFIG, {beamformed, envelope}, scratch);
			ASSERT_EQ(config.exitCode, 0) << config.err;
			EXPECT_EQ(config.err, "");
			const double reference = writtenReference(envelope);

			const auto iq = envelopeOf(beamformed, envelope);
			ASSERT_TRUE(iq && iq->size() == 1);
			ASSERT_EQ(iq->get(0)->descriptor().slices, slices);
			const double peak = largestMagnitude(*iq->get(0), 0, slices);
			ASSERT_GT(peak, 0);
			EXPECT_TRUE(clipsNothingUpTo(reference, peak)) << reference << " below " << peak;
			// The peak itself, not a margin above it: within the float the step compares with.
			EXPECT_LE(reference, peak * (1 + 1e-7)) << reference << " above " << peak;
			if (c.lastSliceGain != 1)
			{
				EXPECT_GT(peak, 3 * largestMagnitude(*iq->get(0), 0, slices - 1));
			}

			const RunResult detection = velquari(
			    {"run", "EnvelopeDetection", "--config", envelope, "--input", beamformed, "--output", scratch.file("bmode.qxf")});
			EXPECT_EQ(detection.exitCode, 0) << detection.err;
			EXPECT_EQ(detection.err.find(kAboveReference), std::string::npos) << detection.err;
		}
	}

	// An IQ file is its own envelope: its peak, sqrt(1200^2 + 700^2) = 1389.24439894..., lies above
	// the float nearest to it, 1389.2443847...; the value written must read back at or above it.
	TEST_F(EnvelopeConfigPeakTest, AnIqFilesPeakIsWrittenSoThatItReadsBackAtOrAboveIt)
	{
		ImageDescriptor d(PixelType::Int16, 4, 64);
		d.channels = 2;
		d.spacing = Eigen::Vector3d(0.3, 0.02, 1);
		auto mem = std::make_unique<TypedImage<std::int16_t>>(d);
		for (std::size_t i = 0; i < d.pixelCount() * 2; ++i)
			mem->pointer()[i] = std::int16_t(int(i % 7) - 3);
		mem->pointer()[2 * d.index(2, 30, 0)] = 1200;
		mem->pointer()[2 * d.index(2, 30, 0) + 1] = 700;
		auto set = std::make_unique<SharedImageSet>();
		set->setModality(4);
		set->setKind(1);
		set->add(std::make_shared<SharedImage>(std::move(mem)));
		set->components().add(std::make_unique<US::FrameAcquisition>(smallAcquisition()));
		const std::string input = writeSet(*set, "iq.qxf");
		const double peak = std::hypot(1200.0, 700.0);
		ASSERT_LT(double(float(peak)), peak);

		const std::string envelope = scratch.file("envelope.xml");
		const RunResult config = run(ENVELOPE_CONFIG, {input, envelope}, scratch);
		ASSERT_EQ(config.exitCode, 0) << config.err;
		const double reference = writtenReference(envelope);
		EXPECT_TRUE(clipsNothingUpTo(reference, peak)) << fmt::format("{} below {}", reference, peak);
		EXPECT_EQ(double(float(reference)), double(std::nextafter(float(peak), 2000.0f)));

		const RunResult detection = velquari(
		    {"run", "EnvelopeDetection", "--config", envelope, "--input", input, "--output", scratch.file("bmode.qxf")});
		EXPECT_EQ(detection.exitCode, 0) << detection.err;
		EXPECT_EQ(detection.err.find(kAboveReference), std::string::npos) << detection.err;
	}

	// Clipped int16 samples (+-32767) mean the echoes peak above what the file holds: said, with
	// their count; the beamformer's "no value" (-32768) is not among them.
	TEST_F(EnvelopeConfigPeakTest, ClippedSamplesAreSaidWithTheirCount)
	{
		const std::string channels = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const auto set = beamform(channels, true, kBelowTheBound);
		ASSERT_TRUE(set && set->size() == 1);
		auto& samples = dynamic_cast<TypedImage<std::int16_t>&>(set->get(0)->mem());
		const ImageDescriptor& d = samples.descriptor();
		const std::size_t pixels = d.pixelCount();
		// The unmasked samples, in order, and how many already lie at the bound.
		std::vector<std::size_t> echoes;
		std::size_t atTheBound = 0;
		for (std::size_t i = 0; i < pixels; ++i)
			if (samples.pointer()[i] != -32768)
			{
				echoes.push_back(i);
				atTheBound += std::abs(int(samples.pointer()[i])) == 32767;
			}
		ASSERT_EQ(atTheBound, 0u);
		ASSERT_GT(largestMagnitude(*set->get(0), 0, 1), 1000);
		ASSERT_GT(echoes.size(), 10u);

		const struct
		{
			const char* name;
			std::vector<std::int16_t> values;  ///< given to the first unmasked samples
			std::size_t clipped;
		} cases[] = {{"none", {}, 0},
		             {"the no value only", {-32768, -32768}, 0},
		             {"both bounds", {32767, -32767, -32768}, 2},
		             {"one", {1000, 32767}, 1}};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.name);
			SharedImageSet copy(*set);
			auto& values = dynamic_cast<TypedImage<std::int16_t>&>(copy.get(0)->mem());
			for (std::size_t k = 0; k < c.values.size(); ++k)
				values.pointer()[echoes[k]] = c.values[k];
			copy.get(0)->setDirtyMem();
			const std::string input = writeSet(copy, "input.qxf");
			const RunResult r = run(ENVELOPE_CONFIG, {input, scratch.file("envelope.xml")}, scratch);
			ASSERT_EQ(r.exitCode, 0) << r.err;
			EXPECT_EQ(r.err, c.clipped == 0 ? std::string()
			                                 : fmt::format("envelope-config: {} of {} samples of {} are clipped at "
			                                               "+-32767: their echoes peak above 0 dB, which shows them "
			                                               "flattened; beamform with a smaller \"outputValueScaling\"\n",
			                                               c.clipped, pixels, input));
		}
	}

	// The static example's steps: the example channel data beamformed into 2048 rows, envelope
	// detection configured by envelope-config from it, then the whole chain from the channel data,
	// which shows no pixel above 0 dB.
	TEST_F(EnvelopeConfigPeakTest, TheStaticExamplesChainClipsNoPixel)
	{
		for (const char* type : {"float", "int16"})
		{
			SCOPED_TRACE(type);
			const std::string channels = scratch.file("example.qxf");
			const RunResult made =
			    run(EXAMPLE_DATA, {"--mode", "plane", "--type", type, "--output", channels}, scratch);
			ASSERT_EQ(made.exitCode, 0) << made.err;
			Properties beamforming("Beamforming");
			beamforming.setParam("outputSize", Eigen::Vector2i(128, 2048));
			const std::string bf = writeXml(beamforming, "beamforming.xml");
			const std::string beamformed = scratch.file("beamformed.qxf");
			const RunResult first =
			    velquari({"run", "Quorvane.Beamforming", "--config", bf, "--input", channels, "--output", beamformed});
			ASSERT_EQ(first.exitCode, 0) << first.err;
			const std::string envelope = scratch.file("envelope.xml");
			const RunResult config = run(ENVELOPE_CONFIG, {beamformed, envelope}, scratch);
			ASSERT_EQ(config.exitCode, 0) << config.err;

			const RunResult chain = velquari({"run", "Quorvane.Beamforming", "--config", bf, "then",
			                                  "Quorvane.EnvelopeDetection", "--config", envelope, "then",
			                                  "Quorvane.ScanConversionUltrafastImaging", "--input", channels,
			                                  "--output", scratch.file("bmode.qxf")});
			EXPECT_EQ(chain.exitCode, 0) << chain.err;
			EXPECT_EQ(chain.err.find(kAboveReference), std::string::npos) << chain.err;
		}
	}
}
