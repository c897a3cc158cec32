// The IQ demodulation module: `demodulationKernel` for short and float samples along axis 0, 1
// and 2, its typed launchers, and the GPU::IqDemodulation object that builds the carrier and the
// taps and launches it.
#include <velquari/CUDA/Device.h>

#include "processing/gpu/IqDemodulation.h"
#include "processing/gpu/IqDemodulationBody.h"
#include "processing/gpu/IqDemodulationCpuExecution.h"
#include "processing/gpu/IqDemodulationKernel.h"
#include "processing/gpu/LaunchConfiguration.h"
#include "processing/ImageDescriptorText.h"
#include "processing/Signal.h"

#include <velquari/CUDA/Launch.h>
#include <velquari/CUDA/ModuleRegistration.h>
#include <velquari/Core/Log.h>
#include <velquari/Lib/PixelType.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <type_traits>

namespace Velquari::US::GPU
{
	/// One thread per output element (x, y, z); input and output share the sample type. Each thread
	/// adds the parts it stored at the int16 limits to `saturatedSamples` (null: not counted).
	/// Private to this module.
	template <class Input, class Output, int Axis>
	static __global__ void demodulationKernel(CUDA::KernelBuffer input, CUDA::KernelBuffer output,
	                                          CUDA::KernelBuffer carrier, CUDA::KernelBuffer filter,
	                                          int decimationFactor, unsigned long long* saturatedSamples)
	{
		static_assert(std::is_same<Input, Output>::value, "the IQ output keeps the input's sample type");
		const int x = int(blockIdx.x * blockDim.x + threadIdx.x);
		const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
		const int z = int(blockIdx.z * blockDim.z + threadIdx.z);
		if (x >= output.dimX || y >= output.dimY || z >= output.dimZ)
			return;
		const DemodulationKernelArguments arguments{input, output, carrier, filter, decimationFactor, saturatedSamples};
		addSaturated(saturatedSamples, IqDemodulationBody::demodulateElement<Input, Axis>(arguments, x, y, z));
	}

	namespace
	{
		const CUDA::ModuleRegistration registration{"IQ demodulation",
		                                            {"Velquari::US::GPU::demodulationKernel<short, short, 0>",
		                                             "Velquari::US::GPU::demodulationKernel<short, short, 1>",
		                                             "Velquari::US::GPU::demodulationKernel<short, short, 2>",
		                                             "Velquari::US::GPU::demodulationKernel<float, float, 0>",
		                                             "Velquari::US::GPU::demodulationKernel<float, float, 1>",
		                                             "Velquari::US::GPU::demodulationKernel<float, float, 2>"}};

		constexpr const char* kLogCategory = "";
		constexpr const char* kInvalidAxis = "Invalid axis";
		constexpr const char* kInvalidDecimation = "Decimation factor must be positive";
		constexpr const char* kUnsupportedInput =
		    "Cannot IQ-demodulate {}: there are kernels for int16 and float samples only";
		constexpr const char* kEmptyInput = "Cannot IQ-demodulate an image without samples: {}";
		constexpr const char* kCannotDemodulate = "Cannot IQ-demodulate: {}";

		template <class Sample>
		const char* kernelName(int axis);
		template <>
		const char* kernelName<short>(int axis)
		{
			constexpr const char* names[] = {"Velquari::US::GPU::demodulationKernel<short, short, 0>",
			                                 "Velquari::US::GPU::demodulationKernel<short, short, 1>",
			                                 "Velquari::US::GPU::demodulationKernel<short, short, 2>"};
			return names[axis];
		}
		template <>
		const char* kernelName<float>(int axis)
		{
			constexpr const char* names[] = {"Velquari::US::GPU::demodulationKernel<float, float, 0>",
			                                 "Velquari::US::GPU::demodulationKernel<float, float, 1>",
			                                 "Velquari::US::GPU::demodulationKernel<float, float, 2>"};
			return names[axis];
		}

		/// The input's descriptor with two channels and `outputLength` samples along `axis`,
		/// spaced `decimationFactor` times wider.
		ImageDescriptor outputDescriptor(const ImageDescriptor& input, int axis, int decimationFactor, int outputLength)
		{
			ImageDescriptor output = input;
			output.channels = 2;
			output.spacing[axis] *= decimationFactor;
			Eigen::Vector3i dimensions = input.dimensions();
			dimensions[axis] = outputLength;
			output.setDimensions(dimensions);
			return output;
		}
	}

	template <class Sample>
	bool launchDemodulationKernel(const DemodulationKernelArguments& a, int axis)
	{
		if (axis < 0 || axis > 2)
			return false;
		// An error left by earlier work on this thread was reported where it arose; it must not
		// be taken for this launch's.
		cudaGetLastError();
		if (holdsNoElements({a.output.dimX, a.output.dimY, a.output.dimZ}))
			return true;
		const LaunchConfiguration c = computeLaunchConfiguration({a.output.dimX, a.output.dimY, a.output.dimZ});
		const dim3 grid(unsigned(c.grid.x()), unsigned(c.grid.y()), unsigned(c.grid.z()));
		const dim3 block(unsigned(c.block.x()), unsigned(c.block.y()), unsigned(c.block.z()));
#if VELQUARI_CUDA_CPU
		// The CPU device runs the kernel's CPU execution, which gives the same output with the
		// elements of a row in SIMD lanes, where it applies.
		if (canDemodulateOnCpu(a, axis, int(sizeof(Sample))))
		{
			CUDA::launchCpuExecution(grid, block, [&] { demodulateOnCpu<Sample>(a, axis); });
			return !reportLaunchError(kernelName<Sample>(axis), LastErrorQuery::Peek);
		}
#endif
		switch (axis)
		{
			case 0:
				CUDA::launch<demodulationKernel<Sample, Sample, 0>>(grid, block, a.input, a.output, a.carrier, a.filter,
				                                                    a.decimationFactor, a.saturatedSamples);
				break;
			case 1:
				CUDA::launch<demodulationKernel<Sample, Sample, 1>>(grid, block, a.input, a.output, a.carrier, a.filter,
				                                                    a.decimationFactor, a.saturatedSamples);
				break;
			default:
				CUDA::launch<demodulationKernel<Sample, Sample, 2>>(grid, block, a.input, a.output, a.carrier, a.filter,
				                                                    a.decimationFactor, a.saturatedSamples);
				break;
		}
		return !reportLaunchError(kernelName<Sample>(axis), LastErrorQuery::Peek);
	}

	template bool launchDemodulationKernel<short>(const DemodulationKernelArguments&, int);
	template bool launchDemodulationKernel<float>(const DemodulationKernelArguments&, int);

	IqDemodulation::IqDemodulation() = default;
	IqDemodulation::~IqDemodulation() = default;

	IqDemodulation::IqDemodulation(IqDemodulation&& other) noexcept
	{
		std::lock_guard<std::mutex> lock(other.m_mutex);
		m_signals = std::move(other.m_signals);
	}

	IqDemodulation& IqDemodulation::operator=(IqDemodulation&& other) noexcept
	{
		if (this == &other)
			return *this;
		// One lock at a time: two objects moved into each other on two threads cannot deadlock.
		std::shared_ptr<const Signals> taken;
		{
			std::lock_guard<std::mutex> lock(other.m_mutex);
			taken = std::move(other.m_signals);
		}
		std::lock_guard<std::mutex> lock(m_mutex);
		m_signals = std::move(taken);
		return *this;
	}

	std::shared_ptr<const IqDemodulation::Signals> IqDemodulation::signals() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_signals;
	}

	std::shared_ptr<const IqDemodulation::Signals> IqDemodulation::updateCachedSignals(
	    int sampleCount, int decimationFactor, double samplingFrequency, double demodulationFrequency,
	    double cutoffFactor, int filterLength) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// NaN never equals itself, so NaN frequencies rebuild every time.
		const Signals* cached = m_signals.get();
		if (cached && cached->samplingFrequency == samplingFrequency &&
		    cached->demodulationFrequency == demodulationFrequency && cached->cutoffFactor == cutoffFactor &&
		    cached->filterLength == filterLength && cached->decimationFactor == decimationFactor &&
		    cached->carrier->descriptor().width == sampleCount)
			return m_signals;

		auto signals = std::make_shared<Signals>();
		const float fs = float(samplingFrequency);
		const TypedImage<float> taps = Signal::createFirFilter(Signal::FilterType::Lowpass, fs, 0.0f,
		                                                       float(cutoffFactor * demodulationFrequency),
		                                                       filterLength, 0);
		const TypedImage<float> carrier =
		    Signal::sinusoidComplex(fs, float(-demodulationFrequency), sampleCount, 2.0f, 0.0f, 0);
		signals->filter = CUDA::DeviceBufferImage::convertFromMem(taps);
		signals->carrier = CUDA::DeviceBufferImage::convertFromMem(carrier);
		signals->filterLength = filterLength;
		signals->decimationFactor = decimationFactor;
		signals->samplingFrequency = samplingFrequency;
		signals->demodulationFrequency = demodulationFrequency;
		signals->cutoffFactor = cutoffFactor;
		m_signals = std::move(signals);
		return m_signals;
	}

	std::shared_ptr<SharedImage> IqDemodulation::demodulate(const SharedImage& image, double samplingFrequency,
	                                                        double demodulationFrequency, int decimationFactor,
	                                                        int axis, double cutoffFactor, int filterLength,
	                                                        SaturationCounter* saturation) const
	{
		if (unsigned(axis) > 2u)
			throw std::invalid_argument(kInvalidAxis);
		if (decimationFactor <= 0)
			throw std::invalid_argument(kInvalidDecimation);

		const ImageDescriptor input = image.descriptor();
		// A kernel reading other samples as short or float would make up its output.
		if (input.pixelType != PixelType::Int16 && input.pixelType != PixelType::Float)
		{
			Log::write(Log::Error, kLogCategory, kUnsupportedInput, imageDescriptorText(input));
			return nullptr;
		}
		if (input.pixelCount() == 0)
		{
			Log::write(Log::Error, kLogCategory, kEmptyInput, imageDescriptorText(input));
			return nullptr;
		}
		ensureCudaContext();

		const int n = input.dimensions()[axis];
		const int m = int((std::int64_t(n) + decimationFactor - 1) / decimationFactor);
		std::shared_ptr<const Signals> signals;
		try
		{
			signals = updateCachedSignals(n, decimationFactor, samplingFrequency, demodulationFrequency, cutoffFactor,
			                              filterLength);
		}
		catch (const std::invalid_argument&)
		{
			throw;  // a bad filter length is the caller's error
		}
		catch (const std::exception& e)
		{
			Log::write(Log::Error, kLogCategory, kCannotDemodulate, e.what());
			return nullptr;
		}

		try
		{
			const auto source = CUDA::DeviceBufferImage::forReading(image);
			const auto output =
			    std::make_shared<CUDA::DeviceBufferImage>(outputDescriptor(input, axis, decimationFactor, m));
			const DemodulationKernelArguments arguments{source->kernelBuffer(), output->kernelBuffer(),
			                                            signals->carrier->kernelBuffer(),
			                                            signals->filter->kernelBuffer(), decimationFactor,
			                                            saturation ? saturation->device() : nullptr};
			const bool launched = input.pixelType == PixelType::Int16
			                          ? launchDemodulationKernel<short>(arguments, axis)
			                          : launchDemodulationKernel<float>(arguments, axis);
			// The launch's error was reported; its output would be undefined.
			if (!launched)
				return nullptr;
			auto result = image.clone(true);
			result->assign(std::static_pointer_cast<ImageRepresentation>(output));
			return result;
		}
		catch (const std::exception& e)
		{
			Log::write(Log::Error, kLogCategory, kCannotDemodulate, e.what());
			return nullptr;
		}
	}
}
