#include "ToolFixture.h"

#include <velquari/US/UltrasoundComponents.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace Velquari::Tool::Testing
{
	namespace
	{
		/// What the beamformer is given: RF channel data, IQ channel data, or RF channel data that
		/// IQ demodulation turns into IQ in the chain.
		enum class Source
		{
			Rf,
			IqChannelData,
			IqDemodulation
		};

		struct IntermediateCase
		{
			const char* mode;
			Source source;
			const char* type;
		};

		std::string caseName(const IntermediateCase& c)
		{
			const char* source = c.source == Source::Rf ? "Rf" : c.source == Source::IqChannelData ? "Iq" : "IqDemodulation";
			return fmt::format("{}{}{}", c.mode, source, c.type);
		}

		std::ostream& operator<<(std::ostream& out, const IntermediateCase& c) { return out << caseName(c); }

		/// How two images of one pixel type compare, texel by texel.
		struct Comparison
		{
			std::size_t equal = 0;
			std::size_t total = 0;
			double maxDifference = 0;
		};

		Comparison compare(const MemImage& a, const MemImage& b)
		{
			Comparison c;
			c.total = a.descriptor().pixelCount() * std::size_t(a.descriptor().channels);
			visitPixelType(a.descriptor().pixelType, [&](auto tag) {
				using T = typename decltype(tag)::type;
				const T* x = static_cast<const T*>(a.data());
				const T* y = static_cast<const T*>(b.data());
				for (std::size_t i = 0; i < c.total; ++i)
				{
					// Bit for bit: NaN equals NaN where both hold it.
					const bool same = std::memcmp(x + i, y + i, sizeof(T)) == 0;
					c.equal += same;
					if (!same)
						c.maxDifference = std::max(c.maxDifference, std::abs(double(x[i]) - double(y[i])));
				}
			});
			return c;
		}
	}

	class ToolSavedIntermediateTest : public ToolTest, public ::testing::WithParamInterface<IntermediateCase>
	{
	protected:
		static void SetUpTestSuite()
		{
			ToolTest::SetUpTestSuite();
			registerUltrasoundComponents();
		}

		/// Runs the tool, expecting success.
		void runTool(const std::vector<std::string>& arguments) const
		{
			const RunResult r = velquari(arguments);
			ASSERT_EQ(r.exitCode, 0) << fmt::format("{}", fmt::join(arguments, " ")) << "\n" << r.err;
		}

		/// The steps `run` is given, "then" between them, each with its configuration when it has one.
		static std::vector<std::string> steps(const std::vector<std::pair<std::string, std::string>>& chain)
		{
			std::vector<std::string> arguments{"run"};
			for (const auto& [id, config] : chain)
			{
				if (arguments.size() > 1)
					arguments.push_back("then");
				arguments.push_back(id);
				if (!config.empty())
				{
					arguments.push_back("--config");
					arguments.push_back(config);
				}
			}
			return arguments;
		}

		void runChain(const std::vector<std::pair<std::string, std::string>>& chain, const std::string& input,
		              const std::string& output) const
		{
			std::vector<std::string> arguments = steps(chain);
			arguments.insert(arguments.end(), {"--input", input, "--output", output});
			runTool(arguments);
		}
	};

	// The B-mode image of one run of the chain is the image of the same chain cut at any file it
	// saves on the way (beamformed, IQ, B-mode before scan conversion), byte for byte: the beamformer's
	// "no value" and the masks that follow from it travel through the files as they do in memory.
	TEST_P(ToolSavedIntermediateTest, OneRunEqualsTheChainThroughEachSavedFile)
	{
		const IntermediateCase& c = GetParam();
		const std::string channels = scratch.file("channels.qxf");
		std::vector<std::string> example{"--output", channels, "--mode", c.mode, "--type", c.type};
		if (std::string(c.mode) != "focused")
			example.insert(example.end(), {"--events", "3"});
		if (c.source == Source::IqChannelData)
			example.push_back("--iq");
		const RunResult made = run(EXAMPLE_DATA, example, scratch);
		ASSERT_EQ(made.exitCode, 0) << made.err;

		Properties beamforming("Beamforming");
		beamforming.setParam("outputSize", Eigen::Vector2i(96, 768));
		const std::string bf = writeXml(beamforming, "beamforming.xml");
		// The example's 40 mm over 768 rows: fs = c / (2 dz) = 14.8 MHz for its 5 MHz pulses.
		Properties envelope("EnvelopeDetection");
		envelope.setParam("samplingFrequency", 14.8);
		envelope.setParam("demodulationFrequency", 5.0);
		envelope.setParam("decimationFactor", 2);
		envelope.setParam("referenceAmplitude", 2000.0);
		const std::string ed = writeXml(envelope, "envelope.xml");
		envelope.setParam("logCompression", false);
		const std::string iqOnly = writeXml(envelope, "iq.xml");
		Properties compression("LogCompression");
		compression.setParam("referenceAmplitude", 2000.0);
		const std::string lc = writeXml(compression, "compression.xml");
		const std::string sc = "ScanConversionUltrafastImaging";

		using Chain = std::vector<std::pair<std::string, std::string>>;
		Chain beamformed;
		if (c.source == Source::IqDemodulation)
			beamformed.push_back({"IqDemodulation", ""});
		beamformed.push_back({"Beamforming", bf});
		const auto with = [](Chain chain, const Chain& more) {
			chain.insert(chain.end(), more.begin(), more.end());
			return chain;
		};
		const std::string oneRun = scratch.file("one-run.qxf");
		runChain(with(beamformed, {{"EnvelopeDetection", ed}, {sc, ""}}), channels, oneRun);

		// Each cut: the chain up to a saved file, then the rest of it from that file.
		struct Cut
		{
			std::string name;
			Chain before;
			Chain after;
		};
		std::vector<Cut> cuts = {{"beamformed file", beamformed, {{"EnvelopeDetection", ed}, {sc, ""}}},
		                         {"B-mode file", with(beamformed, {{"EnvelopeDetection", ed}}), {{sc, ""}}}};
		// RF is demodulated by envelope detection, which can stop at IQ; IQ beamformed is that file.
		if (c.source == Source::Rf)
			cuts.push_back({"IQ file", with(beamformed, {{"EnvelopeDetection", iqOnly}}), {{"LogCompression", lc}, {sc, ""}}});

		const auto reference = readImageSet(oneRun);
		ASSERT_TRUE(reference);
		ASSERT_EQ(reference->size(), 1);
		const MemImage& expected = reference->get(0)->mem();
		for (std::size_t k = 0; k < cuts.size(); ++k)
		{
			const Cut& cut = cuts[k];
			SCOPED_TRACE(cut.name);
			const std::string saved = scratch.file(fmt::format("saved-{}.qxf", k));
			const std::string result = scratch.file(fmt::format("result-{}.qxf", k));
			runChain(cut.before, channels, saved);
			runChain(cut.after, saved, result);
			const auto image = readImageSet(result);
			ASSERT_TRUE(image);
			ASSERT_EQ(image->size(), 1);
			const MemImage& actual = image->get(0)->mem();
			ASSERT_EQ(actual.descriptor().dimensions(), expected.descriptor().dimensions());
			ASSERT_EQ(actual.descriptor().pixelType, expected.descriptor().pixelType);
			const Comparison same = compare(expected, actual);
			std::cout << fmt::format("[one run against the chain through a saved file] {:28} {:16} {:>7}/{} texels "
			                         "equal, max difference {}\n",
			                         caseName(c), cut.name, same.equal, same.total, same.maxDifference);
			EXPECT_EQ(same.equal, same.total) << "max difference " << same.maxDifference;
		}
	}

	std::vector<IntermediateCase> intermediateCases()
	{
		std::vector<IntermediateCase> cases;
		for (const char* mode : {"plane", "diverging", "focused"})
			for (const Source source : {Source::Rf, Source::IqChannelData, Source::IqDemodulation})
				for (const char* type : {"int16", "float"})
					cases.push_back({mode, source, type});
		return cases;
	}

	INSTANTIATE_TEST_SUITE_P(Frames, ToolSavedIntermediateTest, ::testing::ValuesIn(intermediateCases()),
	                         [](const ::testing::TestParamInfo<IntermediateCase>& info) { return caseName(info.param); });
}
