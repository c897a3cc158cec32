// The typed launcher of the beamforming kernel: both forms of device buffers, launch failures,
// and the module's registration.
#include "BeamformingFixtures.h"
#include "DasReference.h"

#include "processing/gpu/Beamforming.h"
#include "processing/gpu/BeamformingKernel.h"

#include "support/LogCapture.h"
#include "support/PointScatterers.h"

#include <velquari/CUDA/DeviceBufferImage.h>
#include <velquari/CUDA/ModuleRegistration.h>
#include <velquari/CUDA/Runtime.h>
#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace Velquari::US::GPU
{
	namespace
	{
		using Axis = ChannelDataLayout::Axis;

#if VELQUARI_CUDA_CPU
		/// Device memory of `count` T, freed with the object.
		template <class T>
		class DeviceArray
		{
		public:
			// Copies the host values to the device at construction. EXPECT is used because a fatal
			// ASSERT cannot be used in a constructor, so a failed copy is reported while the test
			// goes on.
			explicit DeviceArray(const std::vector<T>& values) : m_count(values.size())
			{
				EXPECT_EQ(cudaMalloc(&m_pointer, sizeof(T) * values.size()), cudaSuccess);
				EXPECT_EQ(cudaMemcpy(m_pointer, values.data(), sizeof(T) * values.size(), cudaMemcpyHostToDevice),
				          cudaSuccess);
			}
			// With copying deleted, the device memory has a single owner and is freed exactly
			// once.
			~DeviceArray() { cudaFree(m_pointer); }
			DeviceArray(const DeviceArray&) = delete;
			DeviceArray& operator=(const DeviceArray&) = delete;
			const T* get() const { return m_pointer; }

		private:
			T* m_pointer = nullptr;
			std::size_t m_count;
		};

		// Narrows each coordinate to float, the type the kernel's records hold.
		float3 toFloat3(const Eigen::Vector3d& v) { return make_float3(float(v.x()), float(v.y()), float(v.z())); }

		// Builds one zero-initialised record per event, in event order, so the kernel indexes
		// events by the same number as the acquisition. Fields not set here stay zero.
		std::vector<EventInfo> eventRecords(const FrameAcquisition& acquisition)
		{
			std::vector<EventInfo> records;
			for (const PulseEchoEvent& e : acquisition.events())
			{
				EventInfo r{};
				r.speedOfSound = float(e.transmit.speedOfSound);
				r.pulseFrequency = float(e.transmit.pulseFrequency);
				r.eventType = std::int32_t(e.transmit.eventType);
				r.timeZeroPoint = toFloat3(e.transmit.timeZeroPoint);
				r.waveFiducial = toFloat3(e.transmit.waveFiducial);
				r.waveStart = toFloat3(e.transmit.waveStart);
				r.receiveApertureFirst = e.receive.apertureFirst;
				r.receiveApertureLast = e.receive.apertureLast;
				r.samplingFrequency = float(e.receive.samplingFrequency);
				r.startTime = float(e.receive.startTime);
				records.push_back(r);
			}
			return records;
		}

		// Element positions in transducer order, indexed by element number up to numElements.
		std::vector<float3> elementPositions(const FrameAcquisition& acquisition)
		{
			std::vector<float3> positions;
			for (const Eigen::Vector3d& p : acquisition.transducer().elementPositions())
				positions.push_back(toFloat3(p));
			return positions;
		}

		// Chooses the kernel instantiation. One component means scalar samples (short or float),
		// and two mean pairs (short2 or float2). Any pixel type but Int16 goes to the float forms.
		bool launch(int pixelType, int components, const BeamformingKernelArguments& a)
		{
			if (components == 1)
				return pixelType == PixelType::Int16 ? launchBeamformingKernel<short>(a) : launchBeamformingKernel<float>(a);
			return pixelType == PixelType::Int16 ? launchBeamformingKernel<short2>(a) : launchBeamformingKernel<float2>(a);
		}

		// Copies the device image back to host memory and reads it with the fixture's samplesOf.
		std::vector<float> samplesOf(const CUDA::DeviceBufferImage& image)
		{
			return Testing::samplesOf(SharedImage(image.convertToMem()));
		}

		/// The surface form of a linear device image (the memory stays the image's).
		struct Surface
		{
			// Starts from the image's own kernel buffer so its other fields carry over. It then
			// binds a linear surface over the same device memory, with the width in bytes and the
			// image's row pitch.
			explicit Surface(const CUDA::DeviceBufferImage& image) : buffer(image.kernelBuffer())
			{
				const ImageDescriptor& d = image.descriptor();
				EXPECT_EQ(CUDA::createLinearSurface(&handle, image.devicePointer(),
				                                    std::size_t(d.width) * std::size_t(image.bytesPerElement()),
				                                    d.height, d.slices, image.rowPitch()),
				          cudaSuccess);
				// Clearing the pointer and setting the handle makes the kernel take its surface
				// path for this buffer.
				buffer.devicePointer = 0;
				buffer.surface = handle;
			}
			// Destroys only the surface object; the image keeps its memory and frees it itself.
			~Surface() { cudaDestroySurfaceObject(handle); }
			Surface(const Surface&) = delete;
			Surface& operator=(const Surface&) = delete;

			cudaSurfaceObject_t handle = 0;
			CUDA::KernelBuffer buffer;
		};

		// Runs the kernel twice with identical arguments for all four sample kinds and both work
		// modes: once on linear buffers and once on surfaces over the same data. The two results
		// must match bit for bit, and the surface result is then checked against the CPU
		// reference.
		TEST(BeamformingKernelTest, readsAndWritesLinearBuffersAndSurfacesAlike)
		{
			const FrameAcquisition acquisition = Testing::divergingWaveAcquisition();
			const int events = int(acquisition.events().size());
			const Beamforming beamforming(acquisition);
			const DeviceArray<EventInfo> records(eventRecords(acquisition));
			const DeviceArray<float3> positions(elementPositions(acquisition));
			const ChannelDataLayout layout(Axis::FastTime, Axis::SlowTime, Axis::Channels);
			const int width = 9, height = 14;

			struct Kind
			{
				int pixelType, components;
			};
			for (const Kind kind : {Kind{PixelType::Int16, 1}, Kind{PixelType::Float, 1}, Kind{PixelType::Int16, 2},
			                        Kind{PixelType::Float, 2}})
				for (const int mode : {1, 2})
				{
					const std::string what = "pixel type " + std::to_string(kind.pixelType) + ", " +
					                         std::to_string(kind.components) + " channels, work mode " + std::to_string(mode);
					// Mode 2 writes one output slice per event and mode 1 a single slice, so 3
					// events give 3 or 1 slices.
					const int slices = mode == 2 ? events : 1;
					const auto data = Testing::randomChannelData(acquisition, kind.pixelType, kind.components, layout, 5);
					// The map always has one slice per event, whatever the output's slice count.
					const auto map = Testing::samplingMap(width, height, events, -2.4, 2.4, 1, 22);
					const auto deviceData = CUDA::DeviceBufferImage::convertFromMem(*data);
					const auto deviceMap = CUDA::DeviceBufferImage::convertFromMem(*map);
					const ImageDescriptor outputDescriptor(kind.pixelType, width, height, slices, kind.components);
					CUDA::DeviceBufferImage linearOutput(outputDescriptor), surfaceOutput(outputDescriptor);

					BeamformingKernelArguments a;
					a.channelData = deviceData->kernelBuffer();
					a.samplingMap = deviceMap->kernelBuffer();
					a.output = linearOutput.kernelBuffer();
					a.events = records.get();
					a.elementPositions = positions.get();
					a.numElements = acquisition.transducer().numElements();
					a.channelMap = beamforming.channelMap()->kernelBuffer();
					a.fNumber = 1.2f;
					// Only Int16 output is scaled, by 0.05. The reference request is given the
					// same factor below.
					a.outputValueScaling = kind.pixelType == PixelType::Int16 ? 0.05f : 1.0f;
					a.elementPitch = 0.3f;
					a.beamformerType = BeamformerType::HammingDas;
					a.workmode = Workmode(mode);
					a.channelsAxis = layout.channelsAxisIndex();
					a.fastTimeAxis = layout.fastTimeAxisIndex();
					a.slowTimeAxis = layout.slowTimeAxisIndex();
					ASSERT_TRUE(launch(kind.pixelType, kind.components, a)) << what;

					// These surfaces are made after the linear launch. The data, map and
					// channel-map surfaces view the memory the linear launch just read, while the
					// surface output is a separate image.
					const Surface dataSurface(*deviceData), mapSurface(*deviceMap), outputSurface(surfaceOutput),
					    channelMapSurface(*beamforming.channelMap());
					a.channelData = dataSurface.buffer;
					a.samplingMap = mapSurface.buffer;
					a.output = outputSurface.buffer;
					a.channelMap = channelMapSurface.buffer;
					ASSERT_TRUE(launch(kind.pixelType, kind.components, a)) << what;

					const std::vector<float> linear = samplesOf(linearOutput);
					const std::vector<float> surface = samplesOf(surfaceOutput);
					ASSERT_EQ(linear.size(), surface.size());
					// memcmp demands identical bits, so NaN samples, which never compare equal as
					// floats, must match as well.
					ASSERT_EQ(std::memcmp(linear.data(), surface.data(), linear.size() * sizeof(float)), 0) << what;

					Testing::DasRequest request;
					request.acquisition = &acquisition;
					request.channelData = data.get();
					request.layout = layout;
					request.map = map.get();
					request.width = width;
					request.height = height;
					request.slices = slices;
					request.fNumber = a.fNumber;
					request.scaling = a.outputValueScaling;
					request.beamformerType = 1;
					request.workmode = mode;
					// The reference gets the same acquisition, data, map, sizes, F-number, scaling
					// and work mode as the launch, with beamformer type 1.
					const std::vector<float> expected = Testing::referenceDas(request);
					int valid = 0;
					for (std::size_t i = 0; i < expected.size(); ++i)
					{
						// Int16 expectations pass through referenceInt16 and allow one count of
						// rounding; float allows 1e-4.
						const float want = kind.pixelType == PixelType::Int16 ? Testing::referenceInt16(expected[i]) : expected[i];
						if (std::isnan(want))
							ASSERT_TRUE(std::isnan(surface[i])) << what << ", sample " << i;
						else
							ASSERT_NEAR(surface[i], want, kind.pixelType == PixelType::Int16 ? 1.0f : 1e-4f)
							    << what << ", sample " << i;
						// Counts reference samples that have a value. Requiring more than half of
						// them stops an output that is mostly NaN from passing on NaN matches
						// alone.
						valid += !std::isnan(expected[i]);
					}
					EXPECT_GT(valid, int(expected.size()) / 2) << what;
				}
		}

		// A launch that traps must log the CUDA error and return false, and a later good launch
		// must not be failed by an error left over from other work.
		TEST(BeamformingKernelTest, aFaultingLaunchIsReportedAndReturnsFalse)
		{
			const FrameAcquisition acquisition = Testing::planeWaveAcquisition();
			const Beamforming beamforming(acquisition);
			const DeviceArray<EventInfo> records(eventRecords(acquisition));
			const DeviceArray<float3> positions(elementPositions(acquisition));
			const auto data = Testing::randomChannelData(acquisition, PixelType::Float, 1, ChannelDataLayout(), 3);
			const auto deviceData = CUDA::DeviceBufferImage::convertFromMem(*data);
			const auto deviceMap = CUDA::DeviceBufferImage::convertFromMem(*Testing::samplingMap(4, 4, 1, -1, 1, 2, 8));
			CUDA::DeviceBufferImage output(ImageDescriptor(PixelType::Float, 4, 4, 1, 1));

			BeamformingKernelArguments a;
			a.channelData = deviceData->kernelBuffer();
			// A surface that does not exist: every read of the channel data is trapped.
			a.channelData.devicePointer = 0;
			a.channelData.surface = 0xdead;
			a.samplingMap = deviceMap->kernelBuffer();
			a.output = output.kernelBuffer();
			a.events = records.get();
			a.elementPositions = positions.get();
			a.numElements = acquisition.transducer().numElements();
			a.channelMap = beamforming.channelMap()->kernelBuffer();
			a.elementPitch = 0.3f;

			// Captures log entries so the expected CUDA message can be looked up.
			const Velquari::Testing::LogCapture log;
			EXPECT_FALSE(launchBeamformingKernel<float>(a));
			EXPECT_TRUE(log.contains(4, "CUDA", "CUDA error cudaErrorIllegalAddress (700): an illegal memory access was encountered"));
			// The error stays for the caller to see (the launch peeks at it); clear it for the next test.
			EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);

			// An error left behind by earlier work is not taken for the next launch's.
			void* p = nullptr;
			// Asks for half the address space, which must fail and leave an error pending before
			// the next launch.
			ASSERT_NE(cudaMalloc(&p, ~std::size_t(0) / 2), cudaSuccess);
			// Restores the real channel-data buffer so that this launch can succeed.
			a.channelData = deviceData->kernelBuffer();
			EXPECT_TRUE(launchBeamformingKernel<float>(a));
		}
#endif

		// Runs in both builds. The grid size is refused at launch, so the kernel never runs and
		// beamform must return no image.
		TEST(BeamformingKernelTest, beamformReturnsNoImageWhenTheLaunchFails)
		{
			// 65535 * 1024 + 1 rows need 65536 blocks of 1024 rows, one more than a grid may have in y.
			const int height = 65535 * 1024 + 1;
			const FrameAcquisition acquisition = Testing::planeWaveAcquisition();
			const Beamforming beamforming(acquisition);
			const ImageDescriptor data(PixelType::Int16, Testing::channelCount(acquisition),
			                           Testing::sampleCount(acquisition), int(acquisition.events().size()), 1);
			// The map buffer is only allocated, never filled, because the kernel never runs.
			const SharedImage map(std::make_shared<CUDA::DeviceBufferImage>(ImageDescriptor(PixelType::Float, 1, height, 1, 2)));
			const auto geometry = Testing::outputGeometry(PixelType::Int16, 1, 1, height, 1);

			const Velquari::Testing::LogCapture log;
			EXPECT_FALSE(beamforming.beamform(SharedImage(MemImage::create(data)), ChannelDataLayout(), *geometry, map, 1, 1,
			                                  BeamformerType::UnweightedDas, true));
			EXPECT_TRUE(log.contains(4, "CUDA", "CUDA error cudaErrorInvalidConfiguration (9): invalid configuration argument"));
			// Exactly one log entry: the failure is reported once and nothing else is logged.
			EXPECT_EQ(log.count(), 1);
			// Clears the pending configuration error so later tests start with no error set.
			cudaGetLastError();
		}
	}
}
