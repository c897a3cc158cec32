// The CPU execution of the beamforming kernel against the kernel's per-pixel body, byte for byte:
// every sample type, beamformer type, work mode and channel-data layout, maps of one slice, of a
// slice per event with the same positions and different masks (polygon regions) and of slices with
// different positions, NaN and edge positions, events that differ in receive elements, speed of
// sound or type, apertures beyond the weight table, and outputs whose height is no multiple of the
// SIMD width.
#include "BeamformingFixtures.h"

#include "processing/gpu/Beamforming.h"
#include "processing/gpu/BeamformingBody.h"
#include "processing/gpu/BeamformingCpuExecution.h"
#include "processing/gpu/SaturationCounter.h"

#include "support/PointScatterers.h"

#include <velquari/CUDA/DeviceBufferImage.h>
#include <velquari/CUDA/Runtime.h>
#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#if VELQUARI_CUDA_CPU
namespace Velquari::US::GPU
{
	namespace
	{
		using Axis = ChannelDataLayout::Axis;
		const float nan = std::numeric_limits<float>::quiet_NaN();

		float3 toFloat3(const Eigen::Vector3d& v) { return make_float3(float(v.x()), float(v.y()), float(v.z())); }

		std::vector<EventInfo> eventRecords(const FrameAcquisition& acquisition)
		{
			std::vector<EventInfo> records;
			for (const PulseEchoEvent& e : acquisition.events())
				records.push_back(EventInfo{float(e.transmit.speedOfSound), float(e.transmit.pulseFrequency),
				                            std::int32_t(e.transmit.eventType), toFloat3(e.transmit.timeZeroPoint),
				                            toFloat3(e.transmit.waveFiducial), toFloat3(e.transmit.waveStart),
				                            e.receive.apertureFirst, e.receive.apertureLast,
				                            float(e.receive.samplingFrequency), float(e.receive.startTime)});
			return records;
		}

		enum class MapKind
		{
			OneSlice,      ///< one slice for every event
			Masked,        ///< a slice per event: the same positions, NaN where the event's region ends
			Shifted        ///< a slice per event, shifted by 0.1 mm per event
		};

		/// A map over the transducer's width and 0.5 .. 24 mm with NaN pixels and edge positions:
		/// element centres, midpoints between elements (equal distances), points far beside the
		/// array, on the surface and above it.
		std::unique_ptr<MemImage> edgeMap(const FrameAcquisition& acquisition, int width, int height, int events,
		                                  MapKind kind)
		{
			const int slices = kind == MapKind::OneSlice ? 1 : events;
			const double halfWidth = 0.5 * acquisition.transducer().pitch() * acquisition.transducer().numElements() + 0.2;
			auto map = Testing::samplingMap(width, height, kind == MapKind::Shifted ? slices : 1, -halfWidth, halfWidth,
			                                0.5, 24);
			if (kind == MapKind::Masked)
			{
				auto masked = MemImage::create(ImageDescriptor(PixelType::Float, width, height, slices, 2));
				auto& to = static_cast<TypedImage<float>&>(*masked);
				const auto& from = static_cast<const TypedImage<float>&>(*map);
				for (int z = 0; z < slices; ++z)
					for (int y = 0; y < height; ++y)
						for (int x = 0; x < width; ++x)
						{
							const bool outside = (x + 2 * y + 3 * z) % 5 == 0;
							to.at(x, y, z, 0) = outside ? nan : from.at(x, y, 0, 0);
							to.at(x, y, z, 1) = outside ? nan : from.at(x, y, 0, 1);
						}
				map = std::move(masked);
			}
			auto& m = static_cast<TypedImage<float>&>(*map);
			const auto& elements = acquisition.transducer().elementPositions();
			const std::size_t last = elements.size() - 1;
			const Eigen::Vector3d midpoint = 0.5 * (elements[2] + elements[3]);
			const float special[][2] = {{float(elements[0].x()), float(elements[0].y())},
			                            {float(elements[last].x()), float(elements[last].y()) + 3},
			                            {float(midpoint.x()), float(midpoint.y()) + 7},
			                            {float(midpoint.x()), 0.0f},
			                            {-40.0f, 10.0f},
			                            {40.0f, 30.0f},
			                            {0.0f, -2.0f},
			                            {0.0f, 200.0f},
			                            {std::numeric_limits<float>::infinity(), 5.0f}};
			int k = 0;
			for (const auto& p : special)
			{
				const int x = (3 + 5 * k) % width, y = (2 + 3 * k) % height;
				++k;
				for (int z = 0; z < slices; ++z)
				{
					if (kind == MapKind::Masked && std::isnan(m.at(x, y, z, 0)))
						continue;
					m.at(x, y, z, 0) = p[0];
					m.at(x, y, z, 1) = p[1];
				}
			}
			return map;
		}

		/// What the kernel reads of one acquisition, kept alive for its arguments.
		struct Device
		{
			explicit Device(const FrameAcquisition& acquisition)
			    : beamforming(acquisition), records(eventRecords(acquisition))
			{
				for (const Eigen::Vector3d& p : acquisition.transducer().elementPositions())
					positions.push_back(toFloat3(p));
			}

			/// Arguments for `data` and `map` into `output`, with everything else as given.
			BeamformingKernelArguments arguments(const CUDA::DeviceBufferImage& data, const CUDA::DeviceBufferImage& map,
			                                     const CUDA::DeviceBufferImage& output, float fNumber, float scaling,
			                                     int type, Workmode mode, const ChannelDataLayout& layout) const
			{
				BeamformingKernelArguments a;
				a.channelData = data.kernelBuffer();
				a.samplingMap = map.kernelBuffer();
				a.output = output.kernelBuffer();
				a.events = records.data();
				a.elementPositions = positions.data();
				a.numElements = int(positions.size());
				a.channelMap = beamforming.channelMap()->kernelBuffer();
				a.fNumber = fNumber;
				a.outputValueScaling = scaling;
				a.elementPitch = beamforming.elementPitch();
				a.beamformerType = BeamformerType(type);
				a.workmode = mode;
				a.channelsAxis = layout.channelsAxisIndex();
				a.fastTimeAxis = layout.fastTimeAxisIndex();
				a.slowTimeAxis = layout.slowTimeAxisIndex();
				return a;
			}

			const Beamforming beamforming;
			const std::vector<EventInfo> records;
			std::vector<float3> positions;
		};

		/// Runs the body on every pixel; returns the sum of the samples it says it stored at the limits.
		template <class Sample>
		std::uint64_t beamformPerPixel(const BeamformingKernelArguments& a)
		{
			std::uint64_t atLimits = 0;
			for (int z = 0; z < a.output.dimZ; ++z)
				for (int y = 0; y < a.output.dimY; ++y)
					for (int x = 0; x < a.output.dimX; ++x)
						atLimits += BeamformingBody::beamformPixel<Sample>(a, x, y, z);
			return atLimits;
		}

		struct Run
		{
			const FrameAcquisition* acquisition;
			int pixelType;
			int components;
			ChannelDataLayout layout;
			MapKind mapKind;
			Workmode workmode;
			int type;
			int width;
			int height;
			float fNumber;
			/// Scaling of int16 output: small enough by default that rounding, not clamping, is tested.
			float int16Scaling = 0.05f;
		};

		/// Runs both on the same arguments into outputs filled alike beforehand and compares their bytes;
		/// returns how many output samples are NaN and how many are not. The samples stored at +-32767
		/// are counted alike by the body, the CPU execution and a scan here; `atLimitsOut` receives it.
		std::pair<int, int> expectSameBytes(const Run& r, const std::string& what, std::uint64_t* atLimitsOut = nullptr)
		{
			const FrameAcquisition& acquisition = *r.acquisition;
			const int events = int(acquisition.events().size());
			const Device device(acquisition);
			const auto data = Testing::randomChannelData(acquisition, r.pixelType, r.components, r.layout, 11);
			const auto deviceData = CUDA::DeviceBufferImage::convertFromMem(*data);
			const auto deviceMap = CUDA::DeviceBufferImage::convertFromMem(*edgeMap(acquisition, r.width, r.height, events, r.mapKind));
			const int slices = r.workmode == Workmode::EventPerSlice ? events : 1;
			const ImageDescriptor outputDescriptor(r.pixelType, r.width, r.height, slices, r.components);
			CUDA::DeviceBufferImage perPixel(outputDescriptor), onCpu(outputDescriptor);
			// Pixels that are not written keep this pattern on both sides.
			for (CUDA::DeviceBufferImage* image : {&perPixel, &onCpu})
				EXPECT_EQ(cudaMemset2D(image->devicePointer(), image->rowPitch(), 0x5a,
				                       std::size_t(r.width) * std::size_t(image->bytesPerElement()),
				                       std::size_t(r.height) * std::size_t(slices)),
				          cudaSuccess);

			BeamformingKernelArguments a =
			    device.arguments(*deviceData, *deviceMap, perPixel, r.fNumber,
			                     r.pixelType == PixelType::Int16 ? r.int16Scaling : 0.75f, r.type, r.workmode, r.layout);
			EXPECT_TRUE(canBeamformOnCpu(a)) << what;
			const bool int16 = r.pixelType == PixelType::Int16;
			std::uint64_t bodyCount;
			if (r.components == 1)
				bodyCount = int16 ? beamformPerPixel<short>(a) : beamformPerPixel<float>(a);
			else
				bodyCount = int16 ? beamformPerPixel<short2>(a) : beamformPerPixel<float2>(a);
			a.output = onCpu.kernelBuffer();
			SaturationCounter counter;
			a.saturatedSamples = counter.device();
			if (r.components == 1)
				int16 ? beamformOnCpu<short>(a) : beamformOnCpu<float>(a);
			else
				int16 ? beamformOnCpu<short2>(a) : beamformOnCpu<float2>(a);
			EXPECT_EQ(counter.read(), bodyCount) << what << ": samples stored at +-32767";

			const auto* want = static_cast<const unsigned char*>(perPixel.devicePointer());
			const auto* got = static_cast<const unsigned char*>(onCpu.devicePointer());
			const int sampleBytes = int16 ? 2 : 4;
			int nans = 0, values = 0;
			std::uint64_t atLimits = 0;
			for (int z = 0; z < slices; ++z)
				for (int y = 0; y < r.height; ++y)
					for (int x = 0; x < r.width; ++x)
					{
						const std::size_t at = (std::size_t(z) * r.height + y) * perPixel.rowPitch() +
						                       std::size_t(x) * std::size_t(perPixel.bytesPerElement());
						if (std::memcmp(want + at, got + at, std::size_t(perPixel.bytesPerElement())) != 0)
						{
							ADD_FAILURE() << what << ": pixel (" << x << ", " << y << ", " << z << ") differs";
							return {nans, values};
						}
						for (int c = 0; c < r.components; ++c)
						{
							float v;
							if (int16)
							{
								short s;
								std::memcpy(&s, want + at + std::size_t(c * sampleBytes), sizeof s);
								v = s == -32768 ? nan : float(s);
								atLimits += s == 32767 || s == -32767;
							}
							else
								std::memcpy(&v, want + at + std::size_t(c * sampleBytes), sizeof v);
							(std::isnan(v) ? nans : values) += 1;
						}
					}
			EXPECT_EQ(bodyCount, atLimits) << what << ": the body counts the samples it stored at +-32767";
			if (atLimitsOut)
				*atLimitsOut = atLimits;
			return {nans, values};
		}

		struct Scenario
		{
			const char* name;
			FrameAcquisition (*acquisition)();
			Workmode workmode;
			ChannelDataLayout layout;
		};

		const Scenario kScenarios[] = {
		    {"focused linear", Testing::focusedLinearAcquisition, Workmode::EventPerColumn, ChannelDataLayout()},
		    {"focused convex", Testing::focusedConvexAcquisition, Workmode::EventPerColumn,
		     ChannelDataLayout(Axis::FastTime, Axis::Channels, Axis::SlowTime)},
		    {"plane waves compounded", Testing::planeWaveAcquisition, Workmode::CompoundEvents,
		     ChannelDataLayout(Axis::SlowTime, Axis::FastTime, Axis::Channels)},
		    {"plane waves per slice", Testing::planeWaveAcquisition, Workmode::EventPerSlice,
		     ChannelDataLayout(Axis::Channels, Axis::SlowTime, Axis::FastTime)},
		    {"diverging compounded", Testing::divergingWaveAcquisition, Workmode::CompoundEvents,
		     ChannelDataLayout(Axis::FastTime, Axis::SlowTime, Axis::Channels)},
		    {"diverging per slice", Testing::divergingWaveAcquisition, Workmode::EventPerSlice,
		     ChannelDataLayout(Axis::SlowTime, Axis::Channels, Axis::FastTime)},
		};

		struct Kind
		{
			const char* name;
			int pixelType;
			int components;
		};
		const Kind kKinds[] = {{"int16", PixelType::Int16, 1},
		                       {"float", PixelType::Float, 1},
		                       {"IQ int16", PixelType::Int16, 2},
		                       {"IQ float", PixelType::Float, 2}};
		const char* const kMapNames[] = {"one slice", "masked slices", "shifted slices"};

		TEST(BeamformingCpuExecutionTest, equalsThePerPixelBodyByteForByteOnEveryCase)
		{
			for (const Scenario& s : kScenarios)
			{
				const FrameAcquisition acquisition = s.acquisition();
				const int events = int(acquisition.events().size());
				for (const Kind& kind : kKinds)
					for (int map = 0; map < 3; ++map)
						for (int type = 0; type < 6; ++type)
						{
							const std::string what = std::string(s.name) + ", " + kind.name + ", " + kMapNames[map] +
							                         ", beamformer type " + std::to_string(type);
							const int width = s.workmode == Workmode::EventPerColumn ? events : 13;
							const auto [nans, values] =
							    expectSameBytes({&acquisition, kind.pixelType, kind.components, s.layout, MapKind(map),
							                     s.workmode, type, width, 21, 0.8f},
							                    what);
							if (HasFailure())
								return;
							// Both kinds of pixels are there: with data and without.
							EXPECT_GT(values, nans) << what;
							EXPECT_GT(nans, 0) << what;
						}
			}
		}

		TEST(BeamformingCpuExecutionTest, samplesClampedToTheInt16LimitsAreCountedAsTheBodyCountsThem)
		{
			for (const Scenario& s : kScenarios)
			{
				const FrameAcquisition acquisition = s.acquisition();
				const int events = int(acquisition.events().size());
				for (const Kind& kind : kKinds)
				{
					if (kind.pixelType != PixelType::Int16)
						continue;
					for (int type : {0, 1, 2})
					{
						const std::string what = std::string(s.name) + ", " + kind.name + ", beamformer type " +
						                         std::to_string(type) + ", scaling 20";
						const int width = s.workmode == Workmode::EventPerColumn ? events : 13;
						std::uint64_t atLimits = 0;
						expectSameBytes({&acquisition, kind.pixelType, kind.components, s.layout, MapKind::OneSlice,
						                 s.workmode, type, width, 21, 0.8f, 20.0f},
						                what, &atLimits);
						if (HasFailure())
							return;
						EXPECT_GT(atLimits, 0u) << what << ": the case must reach the limits";
					}
				}
			}
		}

		TEST(BeamformingCpuExecutionTest, eventsThatDifferInReceiveElementsSpeedOfSoundOrTypeKeepTheirOwnGeometry)
		{
			// Event 1 differs from event 0 in its speed of sound, event 2 in its receive elements, event 3
			// has no transmit type the beamformer knows, event 4 receives on elements the transducer does
			// not have and event 5 is event 0 again.
			FrameAcquisition acquisition = Testing::planeWavesOfDifferentSpeedOrAperture();
			std::vector<PulseEchoEvent>& events = acquisition.events();
			events.push_back(events[0]);
			events.push_back(events[0]);
			events[3].transmit.eventType = EventType(7);
			events[4].receive.apertureLast = 40;
			for (const Kind& kind : kKinds)
				for (int map = 0; map < 3; ++map)
					for (int type : {0, 1, 2, 3})
						for (Workmode mode : {Workmode::CompoundEvents, Workmode::EventPerSlice})
						{
							const std::string what = std::string(kind.name) + ", " + kMapNames[map] + ", type " +
							                         std::to_string(type) + ", mode " + std::to_string(int(mode));
							expectSameBytes({&acquisition, kind.pixelType, kind.components, ChannelDataLayout(), MapKind(map),
							                 mode, type, 11, 19, 0.8f},
							                what);
							if (HasFailure())
								return;
						}
		}

		TEST(BeamformingCpuExecutionTest, aperturesBeyondTheWeightTableAndEveryFNumber)
		{
			const FrameAcquisition acquisition = Testing::wideArrayPlaneWaveAcquisition();
			// F-number 0.5 at 24 mm: apertures of all 300 elements; negative, zero and NaN F-numbers
			// give widths of no, infinite and NaN elements.
			for (const float fNumber : {0.5f, 3.0f, 0.0f, -1.0f, nan})
				for (int type : {0, 1, 2, 3, 5})
				{
					const std::string what = "F-number " + std::to_string(fNumber) + ", type " + std::to_string(type);
					expectSameBytes({&acquisition, PixelType::Float, 1, ChannelDataLayout(), MapKind::OneSlice,
					                 Workmode::CompoundEvents, type, 7, 10, fNumber},
					                what);
					if (HasFailure())
						return;
				}
		}

		TEST(BeamformingCpuExecutionTest, beamformUsesItAndMatchesThePerPixelKernel)
		{
			// Through GPU::Beamforming (the launch chooses the CPU execution for linear buffers) against
			// the kernel body run pixel by pixel on the same device images.
			const FrameAcquisition acquisition = Testing::planeWaveAcquisition();
			const int events = int(acquisition.events().size());
			const Device device(acquisition);
			const auto data = Testing::randomChannelData(acquisition, PixelType::Float, 1, ChannelDataLayout(), 5);
			const auto map = edgeMap(acquisition, 10, 17, events, MapKind::Masked);
			const auto geometry = Testing::outputGeometry(PixelType::Float, 1, 10, 17, 1);
			const auto result = device.beamforming.beamform(SharedImage(data->clone()), ChannelDataLayout(), *geometry,
			                                         SharedImage(map->clone()), 0.8, 0.75, BeamformerType::HammingDas, true);
			ASSERT_TRUE(result);
			const std::vector<float> got = Testing::samplesOf(*result);

			const auto deviceData = CUDA::DeviceBufferImage::convertFromMem(*data);
			const auto deviceMap = CUDA::DeviceBufferImage::convertFromMem(*map);
			CUDA::DeviceBufferImage output(geometry->imgDescPrescan());
			const BeamformingKernelArguments a = device.arguments(*deviceData, *deviceMap, output, 0.8f, 0.75f, 1,
			                                                      Workmode::CompoundEvents, ChannelDataLayout());
			beamformPerPixel<float>(a);
			const std::vector<float> want = Testing::samplesOf(SharedImage(output.convertToMem()));
			ASSERT_EQ(got.size(), want.size());
			EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
		}
	}
}
#endif
