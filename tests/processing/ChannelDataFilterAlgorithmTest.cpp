/*
 * Tests ChannelDataFilterAlgorithm, which filters each frame of a channel-data set along its
 * fast-time axis with a 1-D low-, high- or band-pass built from its parameters and the data's
 * sampling frequency. The helpers build random float or int16 sets, with the acquisition and an
 * optional ChannelDataLayout placed on the frames or on the set. Results are compared with a
 * brute-force double correlation that uses Hamming-windowed ideal band-pass taps. The tests cover
 * parameter registration, cutoffs taken from the pulse frequency, compatibility and the stream
 * executor, refusals and exceptions, when the cached filter is reused or rebuilt, int16 clipping
 * warnings, concurrent filtering while parameters change, and the metadata results keep.
 */
#include "processing/ChannelDataFilterAlgorithm.h"

#include "model/ChannelData.h"
#include "processing/gpu/ConvolutionFilter1D.h"

#include "ProcessingTestSupport.h"
#include "support/IdleImageStream.h"
#include "support/LogCapture.h"

#include <velquari/Core/Properties.h>
#include <velquari/Lib/DataList.h>
#include <velquari/Stream/ImageStream.h>
#include <velquari/Stream/StreamAlgorithmExecutor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Velquari::US
{
	namespace
	{
		using Velquari::Testing::LogCapture;
		using Axis = ChannelDataLayout::Axis;
		using FilterType = Signal::FilterType;

		// Log category of the algorithm's own messages; messages from the convolution filter
		// itself are looked up with an empty category instead.
		constexpr const char* kCategory = "ChannelDataFilterAlgorithm";
		constexpr double kPi = 3.14159265358979323846;

		/// Plane waves on 16 elements with the given pulse and sampling frequencies (Hz).
		FrameAcquisition acquisition(double pulseFrequency = 5e6, double samplingFrequency = 20e6)
		{
			// Every event gets the same frequencies, so any event the algorithm reads gives the
			// same pulse and sampling frequency.
			FrameAcquisition a = Testing::linearAcquisition(EventType::PlaneWave, 2, 16, 16);
			for (PulseEchoEvent& event : a.events())
			{
				event.transmit.pulseFrequency = pulseFrequency;
				event.receive.samplingFrequency = samplingFrequency;
			}
			return a;
		}

		/// [channels][samples][events] in `layout`, integer samples in [-1000, 1000].
		std::unique_ptr<MemImage> channelImage(int pixelType, const ChannelDataLayout& layout, unsigned seed,
		                                       int channels = 6, int samples = 64, int events = 2)
		{
			// packVec places channels, samples and events on the image axes the layout names; with
			// the default layout the samples land on y, which the reference filter calls rely on.
			const Eigen::Vector3i extents = layout.packVec(channels, samples, events);
			auto image = MemImage::create(ImageDescriptor(pixelType, extents[0], extents[1], extents[2], 1));
			// The seed is fixed per frame (100 + i), so data is reproducible and the frames differ
			// from each other.
			std::mt19937 generator(seed);
			std::uniform_int_distribution<int> value(-1000, 1000);
			// Values are integers in [-1000, 1000], so float and int16 images both hold them
			// exactly.
			visitPixelType(pixelType, [&](auto tag) {
				using T = typename decltype(tag)::type;
				auto& typed = static_cast<TypedImage<T>&>(*image);
				for (std::size_t i = 0; i < typed.size(); ++i)
					typed.pointer()[i] = T(value(generator));
			});
			return image;
		}

		struct SetOptions
		{
			int pixelType = PixelType::Float;
			int frames = 2;
			int kind = 2;
			/// Where the acquisition goes: each frame's components, or the set's.
			bool acquisitionInFrames = true;
			/// Added to every frame when set.
			std::optional<ChannelDataLayout> layout;
			// The default acquisition has a 5 MHz pulse and 20 MHz sampling, which gives the 1.25
			// and 8.75 MHz cutoffs and the 20e6 cached sampling frequency checked below.
			FrameAcquisition acquisition = US::acquisition();
		};

		std::unique_ptr<SharedImageSet> channelSet(const SetOptions& options = {})
		{
			auto set = std::make_unique<SharedImageSet>();
			set->setKind(options.kind);
			set->setModality(4);
			for (int i = 0; i < options.frames; ++i)
			{
				auto image = std::make_shared<SharedImage>(
				    channelImage(options.pixelType, options.layout.value_or(ChannelDataLayout()), 100 + unsigned(i)));
				set->add(image);
				if (options.acquisitionInFrames)
					set->components(i).add(options.acquisition.cloneDerived());
				if (options.layout)
					set->components(i).add(options.layout->cloneDerived());
			}
			// With acquisitionInFrames false, one acquisition goes on the set and none on the
			// frames.
			if (!options.acquisitionInFrames)
				set->components().add(options.acquisition.cloneDerived());
			return set;
		}

		/// Hamming-windowed ideal band-pass [lower, upper] (Hz) at fs, from its textbook definition.
		std::vector<double> bandpassTaps(double fs, double lower, double upper, int n)
		{
			// Ideal low-pass impulse response at normalized cutoff f: 2f at the centre,
			// sin(2πfm)/(πm) elsewhere. Since lowpass(0, m) is 0 for every m, a lower edge of 0
			// turns the band-pass into a plain low-pass.
			const auto lowpass = [](double f, double m) { return m == 0 ? 2 * f : std::sin(2 * kPi * f * m) / (kPi * m); };
			std::vector<double> taps;
			for (int i = 0; i < n; ++i)
			{
				// Tap offsets are centred on zero: for n = 51, m runs from -25 to 25.
				const double m = i - (n - 1) / 2.0;
				// Hamming window 0.54 - 0.46·cos(2πi/(n-1)); a single tap gets weight 1 to avoid
				// dividing by zero.
				const double window = n == 1 ? 1.0 : 0.54 - 0.46 * std::cos(2 * kPi * i / (n - 1));
				// Cutoffs are normalized by fs, e.g. 8.75e6 / 20e6 = 0.4375 cycles per sample.
				taps.push_back((lowpass(upper / fs, m) - lowpass(lower / fs, m)) * window);
			}
			return taps;
		}

		/// Brute force in double: the input correlated with `taps` along memory axis `axis`,
		/// samples beyond the ends counting as zero.
		std::vector<double> referenceFilter(const MemImage& input, const std::vector<double>& taps, int axis)
		{
			const ImageDescriptor& d = input.descriptor();
			std::vector<double> samples(d.pixelCount());
			visitPixelType(d.pixelType, [&](auto tag) {
				using T = typename decltype(tag)::type;
				const auto& typed = static_cast<const TypedImage<T>&>(input);
				for (std::size_t i = 0; i < samples.size(); ++i)
					samples[i] = double(typed.pointer()[i]);
			});
			std::vector<double> output(samples.size());
			const int n = d.dimensions()[axis];
			// With 7 taps, half is 3 and output i sums samples i-3 to i+3; taps are not flipped,
			// which equals convolution for these symmetric taps.
			const int half = int(taps.size()) / 2;
			for (int z = 0; z < d.slices; ++z)
				for (int y = 0; y < d.height; ++y)
					for (int x = 0; x < d.width; ++x)
					{
						// Only the filtered axis of p moves inside the tap loop; the output is
						// indexed by x, y, z, so p's final value does not matter.
						Eigen::Vector3i p(x, y, z);
						const int i = p[axis];
						double sum = 0;
						for (int t = 0; t < int(taps.size()); ++t)
						{
							p[axis] = i + t - half;
							// Neighbours outside the trace are skipped, which is the same as
							// counting them as zero.
							if (p[axis] >= 0 && p[axis] < n)
								sum += samples[d.index(p[0], p[1], p[2])] * taps[std::size_t(t)];
						}
						output[d.index(x, y, z)] = sum;
					}
			return output;
		}

		/// Compares a filtered image with the reference: floats within 1e-2 (sums of about 1e4),
		/// int16 within 1 of the rounded reference.
		void expectFiltered(const MemImage& actual, const std::vector<double>& expected, const std::string& what)
		{
			ASSERT_EQ(actual.descriptor().pixelCount(), expected.size()) << what;
			int failures = 0;
			visitPixelType(actual.descriptor().pixelType, [&](auto tag) {
				using T = typename decltype(tag)::type;
				const auto& typed = static_cast<const TypedImage<T>&>(actual);
				// Float tolerance covers rounding in sums of about 1e4; int16 allows 1 for the
				// rounding to integers.
				const double tolerance = std::is_same_v<T, float> ? 1e-2 : 1.0;
				for (std::size_t i = 0; i < expected.size(); ++i)
					if (!(std::abs(double(typed.pointer()[i]) - expected[i]) <= tolerance) && failures++ < 5)
						ADD_FAILURE() << what << ": sample " << i << " is " << +typed.pointer()[i] << ", expected "
						              << expected[i];
			});
			EXPECT_EQ(failures, 0) << what;
		}

		/// The components `compute` hands to `processImage` for frame i: the frame's own.
		SequentialImageProcessor::Result run(const ChannelDataFilterAlgorithm& algorithm, const SharedImageSet& set,
		                                     int i = 0)
		{
			// Set-level components are not merged in, so tests that keep the acquisition only on
			// the set go through compute instead.
			return algorithm.processImage(set.get(i), set.components(i));
		}

		void expectRefused(const SequentialImageProcessor::Result& result, const LogCapture& log,
		                   const std::string& message)
		{
			// A refusal means a null image, no components, and the given message logged at level 4
			// in the algorithm's category.
			EXPECT_EQ(result.first, nullptr);
			EXPECT_TRUE(result.second.empty());
			EXPECT_TRUE(log.contains(4, kCategory, message)) << "expected: " << message;
		}

		/// A stream that is never opened: only its kind matters here.
		using IdleStream = ::Velquari::Testing::IdleImageStream;

		template <class F>
		std::string invalidArgumentMessage(F&& f)
		{
			// Returns the message of a thrown std::invalid_argument, or a fixed string when
			// nothing is thrown, so a missing throw shows up as a mismatched message; other
			// exceptions propagate.
			try
			{
				f();
			}
			catch (const std::invalid_argument& e)
			{
				return e.what();
			}
			return "(no std::invalid_argument)";
		}
	}

	// Parameters are listed in registration order; configuration reports the current cutoffs (from
	// the 5 MHz pulse), not the default attributes 1 and 4.
	TEST(ChannelDataFilterAlgorithmTest, RegistersItsFourParametersWithAttributes)
	{
		const auto set = channelSet();
		ChannelDataFilterAlgorithm algorithm(set.get());
		std::vector<std::string> names;
		for (const ParameterBase* p : algorithm.parameters())
			names.push_back(p->name());
		EXPECT_EQ(names, (std::vector<std::string>{"filterType", "cutoffFrequencyLower", "cutoffFrequencyUpper",
		                                           "filterLength"}));

		Properties p;
		algorithm.configuration(&p);
		const struct
		{
			std::string key, value;
			std::vector<std::pair<std::string, std::string>> attributes;
		} rows[] = {
		    {"filterType", "2", {{"default", "2"}, {"type", "8"}, {"values", "Lowpass,Highpass,Bandpass"}}},
		    {"cutoffFrequencyLower",
		     "1.25",
		     {{"default", "1"}, {"suffix", "MHz"}, {"decimals", "3"}, {"min", "0.01"}, {"max", "50"}}},
		    {"cutoffFrequencyUpper",
		     "8.75",
		     {{"default", "4"}, {"suffix", "MHz"}, {"decimals", "3"}, {"min", "0.01"}, {"max", "50"}}},
		    {"filterLength", "51", {{"default", "51"}, {"min", "1"}, {"max", "65535"}}},
		};
		for (const auto& row : rows)
		{
			std::string value;
			ASSERT_TRUE(p.param(row.key, value)) << row.key;
			EXPECT_EQ(value, row.value) << row.key;
			for (const auto& [attribute, expected] : row.attributes)
				EXPECT_EQ(p.paramAttribute(row.key, attribute), expected) << row.key << " " << attribute;
		}
		// filterLength carries only its default, min and max attributes.
		EXPECT_EQ(p.paramAttributes("filterLength").size(), 3u);
	}

	// Each row gives lower = 0.25 × pulse and upper = 1.75 × pulse in MHz, e.g. 3 MHz gives 0.75
	// and 5.25.
	TEST(ChannelDataFilterAlgorithmTest, CutoffsStartAroundThePulseFrequencyOfTheData)
	{
		const struct
		{
			double pulseFrequency, lower, upper;
		} rows[] = {{5e6, 1.25, 8.75}, {3e6, 0.75, 5.25}, {2.5e6, 0.625, 4.375}, {7.5e6, 1.875, 13.125}};
		for (const auto& row : rows)
		{
			SetOptions options;
			options.acquisition = acquisition(row.pulseFrequency);
			const auto set = channelSet(options);
			const ChannelDataFilterAlgorithm algorithm(set.get());
			// Narrowed to float on the way, as the pulse frequency is.
			EXPECT_NEAR(algorithm.cutoffFrequencyLower.value(), row.lower, 1e-6) << row.pulseFrequency;
			EXPECT_NEAR(algorithm.cutoffFrequencyUpper.value(), row.upper, 1e-6) << row.pulseFrequency;
			EXPECT_EQ(algorithm.filterType.value(), FilterType::Bandpass);
			EXPECT_EQ(algorithm.filterLength.value(), 51);
			// Setting the cutoffs built nothing.
			EXPECT_EQ(algorithm.cachedFilter(), nullptr);
		}
	}

	// Each row changes one property of an otherwise accepted set: kind, modality, presence of the
	// acquisition, or events in it.
	TEST(ChannelDataFilterAlgorithmTest, AcceptsOneChannelDataSetOfKindTwoOrFour)
	{
		const struct
		{
			const char* name;
			int kind;
			int modality;
			bool acquisition;
			bool events;
			bool compatible;
		} rows[] = {
		    {"kind 2", 2, 4, true, true, true},
		    {"kind 4", 4, 4, true, true, true},
		    {"kind 1", 1, 4, true, true, false},
		    {"kind 3", 3, 4, true, true, false},
		    {"modality 0", 2, 0, true, true, false},
		    {"no acquisition", 2, 4, false, true, false},
		    {"an acquisition without events", 2, 4, true, false, false},
		};
		for (const auto& row : rows)
		{
			SetOptions options;
			options.kind = row.kind;
			if (!row.events)
				options.acquisition = FrameAcquisition();
			auto set = channelSet(options);
			set->setModality(row.modality);
			// Only per-frame acquisitions exist here, so removing them leaves the set with none at
			// all.
			if (!row.acquisition)
				for (int i = 0; i < set->size(); ++i)
					set->components(i).removeComponent<FrameAcquisition>();
			DataList data;
			data.add(set.get());
			EXPECT_EQ(ChannelDataFilterAlgorithm::createCompatible(data, nullptr), row.compatible) << row.name;
			Algorithm* created = nullptr;
			// The out-pointer is filled only when the data is compatible; deleting a null pointer
			// does nothing.
			EXPECT_EQ(ChannelDataFilterAlgorithm::createCompatible(data, &created), row.compatible) << row.name;
			EXPECT_EQ(created != nullptr, row.compatible) << row.name;
			if (created)
			{
				EXPECT_NE(dynamic_cast<ChannelDataFilterAlgorithm*>(created), nullptr) << row.name;
			}
			delete created;
		}

		const auto first = channelSet();
		const auto second = channelSet();
		DataList two;
		two.add(first.get());
		two.add(second.get());
		// Two sets, or none, are refused.
		EXPECT_FALSE(ChannelDataFilterAlgorithm::createCompatible(two, nullptr));
		EXPECT_FALSE(ChannelDataFilterAlgorithm::createCompatible(DataList(), nullptr));
	}

	TEST(ChannelDataFilterAlgorithmTest, AChannelDataStreamGetsTheExecutorRunningTheFilter)
	{
		// An IdleStream is never opened; createCompatible decides on the stream's kind alone,
		// accepting 6 and refusing 5.
		IdleStream stream;
		stream.setKind(6);
		Algorithm* created = nullptr;
		ASSERT_TRUE(ChannelDataFilterAlgorithm::createCompatible(DataList{&stream}, &created));
		const std::unique_ptr<Algorithm> owner(created);
		const auto* executor = dynamic_cast<const StreamAlgorithmExecutor*>(created);
		ASSERT_NE(executor, nullptr);
		EXPECT_EQ(executor->streamAlgorithmName(), "Filter Channel Data");
		EXPECT_EQ(executor->inputStream(), &stream);
		EXPECT_FALSE(executor->blocking.value());
		EXPECT_EQ(executor->queueSize.value(), 1);

		stream.setKind(5);
		EXPECT_FALSE(ChannelDataFilterAlgorithm::createCompatible(DataList{&stream}, nullptr));
	}

	TEST(ChannelDataFilterAlgorithmTest, ConstructionRefusesDataItCannotFilter)
	{
		auto set = channelSet();
		set->setModality(0);
		// A null set is refused with the same message as a set of modality 0.
		EXPECT_EQ(invalidArgumentMessage([&] { ChannelDataFilterAlgorithm algorithm(set.get()); }),
		          "imageSet does not represent channel data");
		EXPECT_EQ(invalidArgumentMessage([&] { ChannelDataFilterAlgorithm algorithm(nullptr); }),
		          "imageSet does not represent channel data");

		SetOptions options;
		options.acquisition = FrameAcquisition();
		// A default FrameAcquisition has no events, so no pulse frequency for the default cutoffs.
		const auto empty = channelSet(options);
		EXPECT_EQ(invalidArgumentMessage([&] { ChannelDataFilterAlgorithm algorithm(empty.get()); }),
		          "imageSet's FrameAcquisition has no events: the pulse frequency of the data is unknown");
	}

	TEST(ChannelDataFilterAlgorithmTest, ComputeFiltersEveryFrameAlongFastTimeWithTheBandPass)
	{
		// Both pixel types go through compute and must match the same double reference.
		for (int pixelType : {PixelType::Float, PixelType::Int16})
		{
			SetOptions options;
			options.pixelType = pixelType;
			const auto set = channelSet(options);
			ChannelDataFilterAlgorithm algorithm(set.get());
			algorithm.compute();
			ASSERT_EQ(algorithm.status(), Algorithm::Success) << pixelType;
			OwningDataList output = algorithm.takeOutput();
			const std::vector<SharedImageSet*> sets = output.dataList().getImages();
			ASSERT_EQ(sets.size(), 1u);
			const SharedImageSet& result = *sets.front();
			EXPECT_EQ(result.kind(), 2);
			EXPECT_EQ(result.modality(), 4);
			ASSERT_EQ(result.size(), 2);
			// Cutoffs are narrowed through float as the algorithm's parameters are, so the
			// reference taps use the same frequencies.
			const std::vector<double> taps = bandpassTaps(20e6, double(float(1.25e6)), double(float(8.75e6)), 51);
			for (int i = 0; i < 2; ++i)
			{
				const std::string what = "pixel type " + std::to_string(pixelType) + ", frame " + std::to_string(i);
				EXPECT_EQ(result.get(i)->descriptor(), set->get(i)->descriptor()) << what;
				// Fast time lies on y in the default layout.
				expectFiltered(result.get(i)->mem(), referenceFilter(set->get(i)->mem(), taps, 1), what);
				const auto* layout = result.components(i).findComponent<ChannelDataLayout>();
				ASSERT_NE(layout, nullptr) << what;
				// Output frames carry a default layout even though the input frames had none.
				EXPECT_EQ(*layout, ChannelDataLayout()) << what;
				EXPECT_NE(result.components(i).findComponent<FrameAcquisition>(), nullptr) << what;
			}
			// The output is handed over once; a second take is empty.
			EXPECT_TRUE(algorithm.takeOutput().empty());
		}
	}

	TEST(ChannelDataFilterAlgorithmTest, FiltersAlongTheFastTimeAxisOfTheLayout)
	{
		SetOptions options;
		// FastTime listed first puts the fast-time axis on x, hence axis 0 in the reference.
		options.layout = ChannelDataLayout(Axis::FastTime, Axis::SlowTime, Axis::Channels);
		const auto set = channelSet(options);
		ChannelDataFilterAlgorithm algorithm(set.get());
		// A low-pass uses only the upper cutoff, so the reference uses a lower edge of 0 with 8.75
		// MHz.
		algorithm.filterType = FilterType::Lowpass;
		algorithm.filterLength = 7;
		const auto [image, components] = run(algorithm, *set);
		ASSERT_NE(image, nullptr);
		EXPECT_EQ(*components.findComponent<ChannelDataLayout>(), *options.layout);
		const std::vector<double> lowpass = [] {
			std::vector<double> taps = bandpassTaps(20e6, 0, double(float(8.75e6)), 7);
			return taps;
		}();
		expectFiltered(image->mem(), referenceFilter(set->get(0)->mem(), lowpass, 0), "fast time on x");
	}

	TEST(ChannelDataFilterAlgorithmTest, ALayoutOfTheSetOnlyGivesEveryFrameItsFastTimeAxis)
	{
		// As files keep them: the acquisition and the layout on the set, none on the frames.
		const ChannelDataLayout layout(Axis::FastTime, Axis::Channels, Axis::SlowTime);
		SetOptions options;
		options.layout = layout;
		options.acquisitionInFrames = false;
		auto set = channelSet(options);
		// channelSet gave each frame the layout; removing it leaves the set's layout as the only
		// one, with the acquisition also on the set.
		for (int i = 0; i < set->size(); ++i)
			set->components(i).removeComponent<ChannelDataLayout>();
		set->components().add(layout.cloneDerived());
		ChannelDataFilterAlgorithm algorithm(set.get());
		algorithm.filterType = FilterType::Lowpass;
		algorithm.filterLength = 7;
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		OwningDataList output = algorithm.takeOutput();
		const std::vector<SharedImageSet*> sets = output.dataList().getImages();
		ASSERT_EQ(sets.size(), 1u);
		const SharedImageSet& result = *sets.front();
		ASSERT_EQ(result.size(), set->size());
		const std::vector<double> lowpass = bandpassTaps(20e6, 0, double(float(8.75e6)), 7);
		for (int i = 0; i < result.size(); ++i)
		{
			const std::string what = "frame " + std::to_string(i);
			expectFiltered(result.get(i)->mem(), referenceFilter(set->get(i)->mem(), lowpass, 0), what);
			// The layout stays on the set in the result and is not copied onto the frames.
			EXPECT_EQ(result.components(i).findComponent<ChannelDataLayout>(), nullptr) << what;
		}
		ASSERT_NE(result.components().findComponent<ChannelDataLayout>(), nullptr);
		EXPECT_EQ(*result.components().findComponent<ChannelDataLayout>(), layout);
	}

	TEST(ChannelDataFilterAlgorithmTest, ALayoutWithoutFastTimeGivesNoOutput)
	{
		SetOptions options;
		// No axis is FastTime, so the convolution filter fails and the algorithm reports that it
		// produced no output.
		options.layout = ChannelDataLayout(Axis::Channels, Axis::Channels, Axis::SlowTime);
		const auto set = channelSet(options);
		ChannelDataFilterAlgorithm algorithm(set.get());
		LogCapture log;
		const auto result = run(algorithm, *set);
		expectRefused(result, log, "Filter did not produce an output");
		EXPECT_TRUE(log.contains(4, "", "Failed to apply convolution filter 1D"));
	}

	// The cached filter is reused while the sampling frequency and parameters stay the same, and
	// rebuilt when either changes.
	TEST(ChannelDataFilterAlgorithmTest, TheFilterIsBuiltOnceAndRebuiltForANewSamplingFrequencyOrParameter)
	{
		SetOptions options;
		options.frames = 1;
		const auto set = channelSet(options);
		options.acquisition = acquisition(5e6, 40e6);
		const auto faster = channelSet(options);
		ChannelDataFilterAlgorithm algorithm(set.get());

		ASSERT_NE(run(algorithm, *set).first, nullptr);
		const auto first = algorithm.cachedFilter();
		ASSERT_NE(first, nullptr);
		// The sampling frequency is kept as a float, hence the comparison with 20e6f.
		EXPECT_EQ(algorithm.cachedSamplingFrequency(), 20e6f);
		EXPECT_EQ(first->taps().descriptor().width, 51);

		ASSERT_NE(run(algorithm, *set).first, nullptr);
		EXPECT_EQ(algorithm.cachedFilter(), first) << "same sampling frequency: reused";

		// Once a filter exists, a parameter change rebuilds it at once at the cached sampling
		// frequency, without waiting for an image.
		algorithm.filterLength = 9;
		const auto shorter = algorithm.cachedFilter();
		EXPECT_NE(shorter, first) << "parameter change: rebuilt at once";
		EXPECT_EQ(shorter->taps().descriptor().width, 9);
		EXPECT_EQ(algorithm.cachedSamplingFrequency(), 20e6f);

		// Setting the value it already has keeps the same filter object.
		algorithm.filterLength = 9;
		EXPECT_EQ(algorithm.cachedFilter(), shorter) << "setting the same value changes nothing";

		// The faster set's 40 MHz sampling frequency differs from the cache, so the filter is
		// rebuilt; its taps keep length 9 and are normalized by 40 MHz.
		const auto [image, components] = run(algorithm, *faster);
		ASSERT_NE(image, nullptr);
		EXPECT_NE(algorithm.cachedFilter(), shorter) << "new sampling frequency: rebuilt";
		EXPECT_EQ(algorithm.cachedSamplingFrequency(), 40e6f);
		expectFiltered(image->mem(),
		               referenceFilter(faster->get(0)->mem(),
		                               bandpassTaps(40e6, double(float(1.25e6)), double(float(8.75e6)), 9), 1),
		               "taps for 40 MHz");
	}

	// Before any filter exists, an invalid value is only stored; the exception comes with the
	// first image, leaves the cache empty, and compute lets it out with status Error.
	TEST(ChannelDataFilterAlgorithmTest, AnInvalidParameterBeforeTheFirstImageFailsOnlyWithTheImage)
	{
		const auto set = channelSet();
		const struct
		{
			const char* name;
			std::function<void(ChannelDataFilterAlgorithm&)> change;
			std::string message;
		} rows[] = {
		    {"even length", [](auto& a) { a.filterLength = 50; }, "Even filter length is not supported. Given length: 50"},
		    {"unknown type",
		     [](auto& a) {
			     Properties p;
			     // The value 7 is set through Properties, since it matches no FilterType
			     // enumerator.
			     p.setParam("filterType", 7);
			     a.configure(&p);
		     },
		     "Unknown filter type 7: expected 0 (Lowpass), 1 (Highpass) or 2 (Bandpass)"},
		};
		for (const auto& row : rows)
		{
			ChannelDataFilterAlgorithm algorithm(set.get());
			EXPECT_NO_THROW(row.change(algorithm)) << row.name;
			EXPECT_EQ(algorithm.cachedFilter(), nullptr) << row.name;
			EXPECT_EQ(invalidArgumentMessage([&] { run(algorithm, *set); }), row.message) << row.name;
			EXPECT_EQ(algorithm.cachedFilter(), nullptr) << row.name;
			EXPECT_EQ(algorithm.cachedSamplingFrequency(), 0.0f) << row.name;

			// The exception leaves compute too, with status 1.
			EXPECT_THROW(algorithm.compute(), std::invalid_argument) << row.name;
			EXPECT_EQ(algorithm.status(), Algorithm::Error) << row.name;
		}
	}

	// With a filter built, an even length throws as soon as it is set, and the old filter and
	// sampling frequency stay.
	TEST(ChannelDataFilterAlgorithmTest, AnInvalidParameterChangeThrowsAndKeepsTheCachedFilter)
	{
		const auto set = channelSet();
		ChannelDataFilterAlgorithm algorithm(set.get());
		ASSERT_NE(run(algorithm, *set).first, nullptr);
		const auto built = algorithm.cachedFilter();
		EXPECT_EQ(invalidArgumentMessage([&] { algorithm.filterLength = 50; }),
		          "Even filter length is not supported. Given length: 50");
		EXPECT_EQ(algorithm.cachedFilter(), built);
		EXPECT_EQ(algorithm.cachedSamplingFrequency(), 20e6f);
		// The mutex was released: the algorithm still works.
		EXPECT_NE(run(algorithm, *set).first, nullptr);
	}

	// Lengths outside 1 to 65535 never throw: the image is refused with a logged message, and
	// compute ends with Error and no output.
	TEST(ChannelDataFilterAlgorithmTest, AFilterLengthBeyondItsRangeIsRefusedBeforeAnyFilterIsBuilt)
	{
		const struct
		{
			const char* name;
			std::optional<ChannelDataLayout> layout;
			int length;
			std::string message;
		} rows[] = {
		    {"the largest int", std::nullopt, 2147483647, "\"filterLength\" is 2147483647: a filter has 1 to 65535 taps"},
		    {"one more than the most taps", std::nullopt, 65537,
		     "\"filterLength\" is 65537: a filter has 1 to 65535 taps"},
		    {"negative", std::nullopt, -3, "\"filterLength\" is -3: a filter has 1 to 65535 taps"},
		    {"zero", std::nullopt, 0, "\"filterLength\" is 0: a filter has 1 to 65535 taps"},
		};
		for (const auto& row : rows)
		{
			SCOPED_TRACE(row.name);
			SetOptions options;
			options.layout = row.layout;
			const auto set = channelSet(options);
			ChannelDataFilterAlgorithm algorithm(set.get());
			algorithm.filterLength = row.length;
			LogCapture log;
			expectRefused(run(algorithm, *set), log, row.message);
			EXPECT_EQ(algorithm.cachedFilter(), nullptr);
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), Algorithm::Error);
			EXPECT_TRUE(algorithm.takeOutput().empty());
			EXPECT_TRUE(log.contains(4, kCategory, "Error while filtering image 0 of 2"));
		}

		// A filter as long as the traces fits; once one is built, a length out of range builds
		// nothing and is refused with the image, and a length in range again is built at once.
		const auto set = channelSet();
		ChannelDataFilterAlgorithm algorithm(set.get());
		// 63 taps fit within the 64-sample traces.
		algorithm.filterLength = 63;
		ASSERT_NE(run(algorithm, *set).first, nullptr);
		const auto built = algorithm.cachedFilter();
		EXPECT_EQ(built->taps().descriptor().width, 63);
		// Unlike an even length after a build, an out-of-range length neither throws nor replaces
		// the cached filter; the refusal comes with the next image.
		algorithm.filterLength = 2147483647;
		EXPECT_EQ(algorithm.cachedFilter(), built);
		LogCapture log;
		expectRefused(run(algorithm, *set), log, "\"filterLength\" is 2147483647: a filter has 1 to 65535 taps");
		// A valid length builds a filter right away, replacing the one built before.
		algorithm.filterLength = 15;
		EXPECT_EQ(algorithm.cachedFilter()->taps().descriptor().width, 15);
		EXPECT_NE(run(algorithm, *set).first, nullptr);
	}

	// The reference counts samples beyond the traces as zero, so even 65535 taps on 64 samples
	// must match it.
	TEST(ChannelDataFilterAlgorithmTest, TapsLongerThanTheTracesFilterWithZerosBeyondTheTraces)
	{
		// Traces of 64 samples along fast time (y without a layout, x with this one).
		const struct
		{
			const char* name;
			std::optional<ChannelDataLayout> layout;
			int length;
			int axis;
		} rows[] = {
		    {"one tap more than the samples", std::nullopt, 65, 1},
		    {"along x", ChannelDataLayout(Axis::FastTime, Axis::Channels, Axis::SlowTime), 101, 0},
		    {"the most taps", std::nullopt, 65535, 1},
		};
		for (int pixelType : {PixelType::Float, PixelType::Int16})
			for (const auto& row : rows)
			{
				const std::string what = std::string(row.name) + ", pixel type " + std::to_string(pixelType);
				SetOptions options;
				options.layout = row.layout;
				options.pixelType = pixelType;
				const auto set = channelSet(options);
				ChannelDataFilterAlgorithm algorithm(set.get());
				algorithm.filterLength = row.length;
				const auto [image, components] = run(algorithm, *set);
				ASSERT_NE(image, nullptr) << what;
				EXPECT_EQ(image->descriptor(), set->get(0)->descriptor()) << what;
				const std::vector<double> taps =
				    bandpassTaps(20e6, double(float(1.25e6)), double(float(8.75e6)), row.length);
				expectFiltered(image->mem(), referenceFilter(set->get(0)->mem(), taps, row.axis), what);
			}
	}

	// Scaling by 32 takes samples up to ±32000, still within int16, but the band-pass's gain
	// pushes some filtered samples past 32767 or -32768.
	TEST(ChannelDataFilterAlgorithmTest, SamplesClippedAtTheInt16LimitsAreReportedOncePerSetting)
	{
		// Full-scale traces: the band-pass's gain takes some beyond the int16 range.
		SetOptions options;
		options.pixelType = PixelType::Int16;
		options.frames = 1;
		const auto set = channelSet(options);
		auto& samples = static_cast<TypedImage<std::int16_t>&>(set->get(0)->mem());
		for (std::size_t i = 0; i < samples.size(); ++i)
			samples.pointer()[i] = std::int16_t(samples.pointer()[i] * 32);
		const std::size_t total = samples.size();
		ChannelDataFilterAlgorithm algorithm(set.get());
		const struct
		{
			int length;
			bool reported;
		} runs[] = {{51, true}, {51, false}, {31, true}};
		for (const auto& r : runs)
		{
			SCOPED_TRACE(r.length);
			algorithm.filterLength = r.length;
			LogCapture log;
			const auto [image, components] = run(algorithm, *set);
			ASSERT_NE(image, nullptr);
			const auto* out = static_cast<const std::int16_t*>(image->mem().data());
			const std::size_t clipped =
			    std::size_t(std::count(out, out + total, std::int16_t(32767)) + std::count(out, out + total, std::int16_t(-32768)));
			ASSERT_GT(clipped, 0u);
			const std::string message =
			    std::to_string(clipped) + " of " + std::to_string(total) +
			    " samples of the filtered image reached the ends of its integer range and were clipped: the filter's gain "
			    "takes the traces beyond it; filter float channel data, or change \"filterType\", "
			    "\"cutoffFrequencyLower\", \"cutoffFrequencyUpper\" or \"filterLength\" (now Bandpass, 1.25, 8.75, " +
			    std::to_string(r.length) + "); not repeated while they stay so";
			EXPECT_EQ(log.contains(Log::Warning, kCategory, message), r.reported);
			// When a run reports, there is exactly one warning; otherwise none.
			EXPECT_EQ(log.count(Log::Warning), r.reported ? 1 : 0);
		}

		// Float output is never clipped.
		SetOptions floats;
		const auto floatSet = channelSet(floats);
		ChannelDataFilterAlgorithm floatFilter(floatSet.get());
		LogCapture log;
		ASSERT_NE(run(floatFilter, *floatSet).first, nullptr);
		EXPECT_EQ(log.count(Log::Warning), 0);
	}

	// Each refusal below needs the sampling frequency from the components passed in; the set given
	// to the constructor does not supply it.
	TEST(ChannelDataFilterAlgorithmTest, RefusesImagesWhoseSamplingFrequencyIsUnknown)
	{
		const auto set = channelSet();
		ChannelDataFilterAlgorithm algorithm(set.get());
		const auto image = set->get(0);

		LogCapture log;
		expectRefused(algorithm.processImage(image, DataComponentList()), log,
		              "The data components hold no FrameAcquisition: the sampling frequency of the data is unknown");

		DataComponentList noEvents;
		noEvents.add(std::make_unique<FrameAcquisition>());
		expectRefused(algorithm.processImage(image, noEvents), log,
		              "The FrameAcquisition has no events: the sampling frequency of the data is unknown");

		// Zero, negative and NaN sampling frequencies are all refused.
		for (double fs : {0.0, -20e6, std::nan("")})
		{
			DataComponentList bad;
			bad.add(acquisition(5e6, fs).cloneDerived());
			expectRefused(algorithm.processImage(image, bad), log,
			              fmt::format("Invalid sampling frequency of the data: {} Hz (expected a positive, finite value)",
			                          float(fs)));
		}
		expectRefused(algorithm.processImage(nullptr, set->components(0)), log, "No image to filter");
		// None of the refused calls built a filter.
		EXPECT_EQ(algorithm.cachedFilter(), nullptr);
	}

	// The acquisition stays on the result set, not the frames; each result frame still gets a
	// layout, and the set's 20 MHz is what the filter was built for.
	TEST(ChannelDataFilterAlgorithmTest, FramesWithoutTheirOwnAcquisitionUseTheSets)
	{
		SetOptions options;
		options.acquisitionInFrames = false;
		const auto set = channelSet(options);
		ChannelDataFilterAlgorithm algorithm(set.get());
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		OwningDataList output = algorithm.takeOutput();
		const SharedImageSet& result = *output.dataList().getImages().front();
		ASSERT_EQ(result.size(), 2);
		EXPECT_NE(result.components().findComponent<FrameAcquisition>(), nullptr);
		for (int i = 0; i < 2; ++i)
		{
			EXPECT_EQ(result.components(i).findComponent<FrameAcquisition>(), nullptr) << i;
			EXPECT_NE(result.components(i).findComponent<ChannelDataLayout>(), nullptr) << i;
		}
		EXPECT_EQ(algorithm.cachedSamplingFrequency(), 20e6f);
	}

	TEST(ChannelDataFilterAlgorithmTest, ARefusedImageStopsComputeWithStatusOneAndNoOutput)
	{
		SetOptions options;
		// Double pixels are not filtered by the convolution filter, so the first frame fails and
		// compute stops with Error and no output.
		options.pixelType = PixelType::Double;
		const auto set = channelSet(options);
		ChannelDataFilterAlgorithm algorithm(set.get());
		LogCapture log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_TRUE(log.contains(4, "", "Failed to apply convolution filter 1D"));
		EXPECT_TRUE(log.contains(4, kCategory, "Filter did not produce an output"));
		EXPECT_TRUE(log.contains(4, kCategory, "Error while filtering image 0 of 2"));
		EXPECT_TRUE(algorithm.takeOutput().empty());
	}

	// Four workers filter frames 0 and 1 in turn while the main thread changes the length; no run
	// may fail.
	TEST(ChannelDataFilterAlgorithmTest, ImagesCanBeFilteredOnSeveralThreadsWhileParametersChange)
	{
		const auto set = channelSet();
		ChannelDataFilterAlgorithm algorithm(set.get());
		ASSERT_NE(run(algorithm, *set).first, nullptr);
		std::vector<std::thread> workers;
		std::vector<int> failures(4, 0);
		for (int t = 0; t < 4; ++t)
			workers.emplace_back([&, t] {
				for (int k = 0; k < 5; ++k)
					failures[std::size_t(t)] += run(algorithm, *set, k % 2).first == nullptr;
			});
		// Even k sets 9 and odd k sets 7; the last value set, at k = 9, is 7, which the final
		// cached filter must have.
		for (int k = 0; k < 10; ++k)
			algorithm.filterLength = k % 2 ? 7 : 9;
		for (std::thread& worker : workers)
			worker.join();
		EXPECT_EQ(failures, std::vector<int>(4, 0));
		EXPECT_EQ(algorithm.cachedFilter()->taps().descriptor().width, 7);
	}

	// Any shift other than 0 or scale other than 1, NaN included, is refused before the pixels are
	// read, so a freshly created image is enough.
	TEST(ChannelDataFilterAlgorithmTest, RefusesImagesWithAShiftOrScale)
	{
		struct Case
		{
			double shift;
			double scale;
		};
		const Case cases[] = {{1.5, 1.0}, {-0.5, 1.0}, {0.0, 2.0}, {0.0, std::nan("")}, {std::nan(""), 1.0}};
		const auto set = channelSet();
		ChannelDataFilterAlgorithm algorithm(set.get());
		for (const Case& c : cases)
		{
			SCOPED_TRACE(testing::Message() << "shift " << c.shift << ", scale " << c.scale);
			ImageDescriptor d = set->get(0)->descriptor();
			d.shift = c.shift;
			d.scale = c.scale;
			const auto image = std::make_shared<SharedImage>(MemImage::create(d));
			LogCapture log;
			expectRefused(algorithm.processImage(image, set->components(0)), log,
			              "Input image has shift or scale applied. This is not supported.");
		}
	}

	TEST(ChannelDataFilterAlgorithmTest, ResultsTakeTheImageModalityAndComputeCopiesTimestamps)
	{
		const auto set = channelSet();
		const double timestamps[] = {0.125, 3.5};
		for (int i = 0; i < 2; ++i)
		{
			// Frames get modalities 7 and 8, different from the set's 4.
			set->get(i)->setModality(7 + i);
			set->setTimestamp(i, timestamps[i]);
		}
		ChannelDataFilterAlgorithm algorithm(set.get());
		// The result takes the modality of the image, 8 for frame 1, not the set's.
		EXPECT_EQ(run(algorithm, *set, 1).first->modality(), 8);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		OwningDataList output = algorithm.takeOutput();
		const std::vector<SharedImageSet*> sets = output.dataList().getImages();
		ASSERT_EQ(sets.size(), 1u);
		ASSERT_EQ(sets.front()->size(), 2);
		for (int i = 0; i < 2; ++i)
		{
			EXPECT_EQ(sets.front()->get(i)->modality(), 7 + i) << i;
			// compute copies each frame's timestamp onto the output set.
			EXPECT_EQ(sets.front()->timestamp(i), timestamps[i]) << i;
		}
	}
}
