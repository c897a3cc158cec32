#include "bmode/IqDemodulation.h"

#include "bmode/BmodePath.h"
#include "bmode/IqDemodulationCpu.h"
#include "bmode/LogCompressionCpu.h"
#include "processing/EmptyImage.h"
#include "processing/Signal.h"

#include <imagemath/ImageMath.h>

#include <velquari/Core/Log.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Functions.h>
#include <velquari/GL/GlConvolutionFilter.h>
#include <velquari/GL/Image.h>
#include <velquari/GL/TexelStore.h>
#include <velquari/GL/TextureRepresentation.h>
#include <velquari/Lib/ImageResamplingAlgorithm.h>
#include <velquari/Lib/Mask.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kLogCategory = "IqDemodulation";
		constexpr const char* kBadPixelType =
		    "Pixel type {} cannot be demodulated: expected 8- or 16-bit integers (5120 to 5123) or float (5126)";
		constexpr const char* kBadDecimation = "Decimation factor must be at least 1, got {}";
		constexpr const char* kNotMixed = "The RF image could not be mixed with the carrier";

		using namespace ImageMath;

		bool demodulatable(int pixelType)
		{
			return (pixelType >= PixelType::Int8 && pixelType <= PixelType::UInt16) || pixelType == PixelType::Float;
		}

		/// The RF image times the carrier: the carrier read along y only (a view at the identity order
		/// repeats it along x and z); masked RF samples give 0.
		std::unique_ptr<SharedImage> mixWithCarrier(const SharedImage& rf, const SharedImage& carrier)
		{
			const Array<SharedImage const> rfLeaf(&rf);
			const auto broadcast = broadcastChannels(rfLeaf, 2);
			const auto masked = [&](const auto& product) {
				return select(MaskLeaf<Array<SharedImage const>>(rfLeaf, rf.mask()) > 0, product, Scalar<float>(0.0f));
			};
			if (carrier.descriptor().dimensions() == rf.descriptor().dimensions())
			{
				const auto product = broadcast * Array<SharedImage const>(&carrier);
				return rf.mask() ? evaluateIntoNewImage<float>(masked(product)) : evaluateIntoNewImage<float>(product);
			}
			Array<SharedImage const, void, 1> view(&carrier);
			view.setAxisOrder({0, 1, 2}, rf.descriptor().dimensions());
			const auto product = broadcast * view;
			return rf.mask() ? evaluateIntoNewImage<float>(masked(product)) : evaluateIntoNewImage<float>(product);
		}

		/// The value that marks masked IQ pixels of sample type T: NaN for floats, else the type's lowest.
		template <class T>
		constexpr T maskedIqValue()
		{
			return std::numeric_limits<T>::has_quiet_NaN ? std::numeric_limits<T>::quiet_NaN()
			                                             : std::numeric_limits<T>::lowest();
		}

		/// A valid pixel's I kept off the masked value, which valid pixels never hold: an integer I
		/// equal to it becomes the next value up.
		template <class T>
		T keptOffMasked(T i)
		{
			if constexpr (std::numeric_limits<T>::has_quiet_NaN)
				return i;
			else
				return i == maskedIqValue<T>() ? T(maskedIqValue<T>() + 1) : i;
		}

		/// Marks the pixels of `iq` whose `valid` sample is 0: channel 0 (and 1) get the lowest value
		/// of the pixel type (NaN for floats), which valid pixels never hold. Returns that value.
		template <class T>
		double markMasked(MemImage& iq, const MemImage& valid)
		{
			T* samples = static_cast<T*>(iq.data());
			const auto* flags = static_cast<const std::uint8_t*>(valid.data());
			constexpr T masked = maskedIqValue<T>();
			const std::size_t pixels = iq.descriptor().pixelCount();
			for (std::size_t p = 0; p < pixels; ++p)
			{
				T* pixel = samples + 2 * p;
				if (!flags[p])
					pixel[0] = pixel[1] = masked;
				else
					pixel[0] = keptOffMasked(pixel[0]);
			}
			return double(masked);
		}

		/// Channel 0 of every pixel of `rf` as a 1-channel image with the same geometry, mask and modality.
		std::shared_ptr<SharedImage> channelZero(const SharedImage& rf)
		{
			const MemImage& source = rf.mem();
			ImageDescriptor d = source.descriptor();
			const std::size_t channels = std::size_t(d.channels);
			d.channels = 1;
			std::unique_ptr<MemImage> single = MemImage::create(d);
			visitPixelType(d.pixelType, [&](auto tag) {
				using T = typename decltype(tag)::type;
				const T* from = static_cast<const T*>(source.data());
				T* to = static_cast<T*>(single->data());
				const std::size_t pixels = d.pixelCount();
				for (std::size_t p = 0; p < pixels; ++p)
					to[p] = from[p * channels];
			});
			auto image = std::make_shared<SharedImage>(std::move(single));
			image->setMask(rf.mask());
			image->setModality(rf.modality());
			return image;
		}

		/// A float RF image without a mask but with NaN or infinite samples (a beamformed image read back
		/// from a file, which keeps no mask, holds NaN outside its frame) as the beamformer gave it: those
		/// samples NaN under an `IntensityMask` for NaN, so that they enter the filter as masked samples
		/// do instead of spreading through it. Null when every sample is finite.
		std::shared_ptr<SharedImage> maskNonFinite(const SharedImage& rf)
		{
			const MemImage& source = rf.mem();
			const float* samples = static_cast<const float*>(source.data());
			const std::size_t count = source.descriptor().pixelCount();
			// Every frame of a stream passes here: one pass on all cores for the common case of finite
			// samples only.
			const bool nonFinite = IqDemodulationCpu::anyNonFinite(samples, count);
			if (!nonFinite)
				return nullptr;
			std::shared_ptr<SharedImage> masked = rf.clone(true);
			if (std::any_of(samples, samples + count, [](float v) { return std::isinf(v); }))
			{
				std::unique_ptr<MemImage> copy = MemImage::create(source.descriptor());
				float* to = static_cast<float*>(copy->data());
				for (std::size_t i = 0; i < count; ++i)
					to[i] = std::isfinite(samples[i]) ? samples[i] : std::numeric_limits<float>::quiet_NaN();
				masked->assign(std::move(copy));
			}
			masked->setMask(std::make_shared<IntensityMask>(PixelType::Float, std::numeric_limits<double>::quiet_NaN()));
			return masked;
		}

		/// An int16 RF image without a mask but with samples of -32768, the value the beamformer
		/// stores where it has none (it saturates its values to +-32767; a file keeps the samples but
		/// not the mask), under the beamformer's `IntensityMask` for -32768, so that those samples
		/// enter the filter as the beamformer's masked samples do. Null when no sample is -32768.
		std::shared_ptr<SharedImage> maskInt16NoValue(const SharedImage& rf)
		{
			constexpr std::int16_t noValue = std::numeric_limits<std::int16_t>::lowest();
			const MemImage& source = rf.mem();
			if (!IqDemodulationCpu::anyEqual(static_cast<const std::int16_t*>(source.data()),
			                                 source.descriptor().pixelCount(), noValue))
				return nullptr;
			std::shared_ptr<SharedImage> masked = rf.clone(true);
			masked->setMask(std::make_shared<IntensityMask>(PixelType::Int16, double(noValue)));
			return masked;
		}

		/// What demodulation reads of `rf`: channel 0 of each pixel (the masked path reads 1-channel
		/// images only), with the samples that hold no value in RF without a mask masked, as the
		/// beamformer masks them: NaN and infinite float samples, int16 samples of -32768. Null when
		/// that is `rf` itself.
		std::shared_ptr<SharedImage> demodulationInput(const SharedImage& rf)
		{
			const std::shared_ptr<SharedImage> single = rf.descriptor().channels != 1 ? channelZero(rf) : nullptr;
			const SharedImage& input = single ? *single : rf;
			if (!input.mask() && input.descriptor().pixelType == PixelType::Float)
				if (std::shared_ptr<SharedImage> masked = maskNonFinite(input))
					return masked;
			if (!input.mask() && input.descriptor().pixelType == PixelType::Int16)
				if (std::shared_ptr<SharedImage> masked = maskInt16NoValue(input))
					return masked;
			return single;
		}

		/// Whether the CPU form gives this image the GL programs' values: RF read as stored (no value
		/// mapping), no mask or an `IntensityMask` (which the CPU queries exactly as GL does), and a
		/// spacing the resampler takes.
		bool cpuFormApplies(const SharedImage& rf)
		{
			const ImageDescriptor& d = rf.descriptor();
			const Mask* mask = rf.mask().get();
			return demodulatable(d.pixelType) && d.channels == 1 && !d.hasShiftOrScale() &&
			       (!mask || typeid(*mask) == typeid(IntensityMask)) && (d.spacing.array() > 0).all() &&
			       d.spacing.allFinite();
		}

		/// The IQ samples in `iq`'s pixel type O, masked pixels (`valid` of their own RF sample 0)
		/// marked as `markMasked` marks them.
		template <class O>
		void storeIq(const float* sums, const std::vector<std::uint8_t>& valid, const ImageDescriptor& rf,
		             const std::vector<int>& rows, MemImage& iq)
		{
			O* out = static_cast<O*>(iq.data());
			const std::size_t width = std::size_t(rf.width);
			constexpr O masked = maskedIqValue<O>();
			const std::size_t outRows = std::size_t(rf.slices) * rows.size();
			IqDemodulationCpu::forEachBlock(outRows * width, [&](std::size_t begin, std::size_t end) {
				for (std::size_t p = begin; p < end;)
				{
					const std::size_t outRow = p / width;
					const std::size_t z = outRow / rows.size();
					const std::size_t rfRow = (z * std::size_t(rf.height) + std::size_t(rows[outRow % rows.size()])) * width;
					const std::size_t rowEnd = std::min(end, (outRow + 1) * width);
					for (; p < rowEnd; ++p)
					{
						const std::size_t x = p - outRow * width;
						O* pixel = out + 2 * p;
						const float* sum = sums + 2 * p;
						if constexpr (std::is_same_v<O, float>)
						{
							pixel[0] = sum[0];
							pixel[1] = sum[1];
						}
						else
						{
							pixel[0] = GL::storeAsTexel<O>(sum[0]);
							pixel[1] = GL::storeAsTexel<O>(sum[1]);
						}
						if (valid.empty())
							continue;
						if (!valid[rfRow + x])
							pixel[0] = pixel[1] = masked;
						else
							pixel[0] = keptOffMasked(pixel[0]);
					}
				}
			});
		}

		/// What the CPU form works out for one RF image before it filters: the rows decimation
		/// keeps, the IQ image's descriptor, and whether each RF sample is valid (empty without a mask).
		struct CpuDemodulation
		{
			std::vector<int> rows;
			ImageDescriptor iq;
			std::vector<std::uint8_t> valid;
		};

		CpuDemodulation prepareOnCpu(const SharedImage& rf, int decimation)
		{
			const MemImage& samples = rf.mem();
			const ImageDescriptor& d = samples.descriptor();
			CpuDemodulation prepared;
			Eigen::Vector3d target = d.spacing;
			target.y() *= double(decimation);
			prepared.rows = ImageResamplingAlgorithm::sourceIndices(d.height, d.spacing.y(), target.y());
			prepared.iq = d;
			prepared.iq.channels = 2;
			// I and Q take negative values: unsigned samples cannot hold them.
			if (d.pixelType == PixelType::UInt8 || d.pixelType == PixelType::UInt16)
				prepared.iq.pixelType = PixelType::Float;
			prepared.iq.setDimensions({d.width, int(prepared.rows.size()), d.slices});
			prepared.iq.spacing = target;
			if (const auto* mask = static_cast<const IntensityMask*>(rf.mask().get()))
			{
				std::vector<std::uint8_t>& valid = prepared.valid;
				valid.resize(d.pixelCount());
				visitPixelType(d.pixelType, [&](auto tag) {
					const auto* values = static_cast<const typename decltype(tag)::type*>(samples.data());
					IqDemodulationCpu::forEachBlock(valid.size(), [&](std::size_t begin, std::size_t end) {
						for (std::size_t i = begin; i < end; ++i)
							valid[i] = mask->sampleMaskValue(double(values[i])) > 0;
					});
				});
			}
			return prepared;
		}

		/// Mixes, filters and decimates `rf` with the cached taps and carrier, each kept row to `sink`.
		void filterOnCpu(const SharedImage& rf, const IqDemodulation::CachedSignals& cache,
		                 const CpuDemodulation& prepared, const IqDemodulationCpu::RowSink& sink)
		{
			const MemImage& samples = rf.mem();
			const ImageDescriptor& d = samples.descriptor();
			const std::vector<float>& taps = cache.lowPassFilter->taps();
			const IqDemodulationCpu::Plan plan{taps.data(), int(taps.size()),
			                                   static_cast<const float*>(cache.carrier->mem().data()),
			                                   prepared.rows.data(), int(prepared.rows.size())};
			const std::uint8_t* valid = prepared.valid.empty() ? nullptr : prepared.valid.data();
			visitPixelType(d.pixelType, [&](auto tag) {
				using T = typename decltype(tag)::type;
				// The types `demodulatable` admits.
				if constexpr (sizeof(T) <= 2 || std::is_same_v<T, float>)
					IqDemodulationCpu::mixFilterDecimate(static_cast<const T*>(samples.data()), valid, d.width, d.height,
					                                     d.slices, plan, sink);
			});
		}

		/// The CPU form of mixing, filtering and decimation: only the rows that decimation keeps are
		/// filtered, with the cached taps and carrier; the same values as the GL path.
		std::shared_ptr<SharedImage> demodulateOnCpu(const SharedImage& rf, const IqDemodulation::CachedSignals& cache,
		                                             int decimation)
		{
			const ImageDescriptor& d = rf.descriptor();
			const CpuDemodulation prepared = prepareOnCpu(rf, decimation);
			const ImageDescriptor& out = prepared.iq;
			std::unique_ptr<MemImage> iq = MemImage::create(out);
			// Float IQ of unmasked RF is the filter's sums as they are: written straight into the image.
			// Otherwise the sums go through a buffer that the filter fills whole (left uninitialised).
			const bool direct = out.pixelType == PixelType::Float && prepared.valid.empty();
			std::unique_ptr<float[]> buffer;
			if (!direct)
				buffer.reset(new float[out.pixelCount() * 2]);
			float* const sums = direct ? static_cast<float*>(iq->data()) : buffer.get();
			const std::size_t w = std::size_t(d.width);
			filterOnCpu(rf, cache, prepared, [&](int z, int o, const float* i, const float* q) {
				float* row = sums + (std::size_t(z) * prepared.rows.size() + std::size_t(o)) * w * 2;
				for (std::size_t x = 0; x < w; ++x)
				{
					row[2 * x] = i[x];
					row[2 * x + 1] = q[x];
				}
			});
			double maskedValue = 0.0;
			visitPixelType(out.pixelType, [&](auto tag) {
				using O = typename decltype(tag)::type;
				if constexpr (std::is_same_v<O, float> || std::is_same_v<O, std::int8_t> || std::is_same_v<O, std::int16_t>)
				{
					if (!direct)
						storeIq<O>(sums, prepared.valid, d, prepared.rows, *iq);
					maskedValue = double(maskedIqValue<O>());
				}
			});
			auto image = std::make_shared<SharedImage>(std::move(iq));
			if (rf.mask())
				image->setMask(std::make_shared<IntensityMask>(out.pixelType, maskedValue));
			return image;
		}

		/// Mixing, filtering, decimation and log compression in one pass of the CPU form: each kept
		/// row is compressed as soon as it is filtered, with the values that log compression of the
		/// IQ image `demodulateOnCpu` gives would have.
		std::shared_ptr<SharedImage> demodulateAndCompressOnCpu(const SharedImage& rf,
		                                                        const IqDemodulation::CachedSignals& cache, int decimation,
		                                                        const LogCompressionAlgorithm::Parameters& parameters,
		                                                        LogCompressionAlgorithm::AboveReference* aboveReference)
		{
			// Rows are compressed on several threads; those with pixels above add them under the lock.
			std::mutex aboveMutex;
			LogCompressionAlgorithm::AboveReference above;
			const auto count = [&](const LogCompressionAlgorithm::AboveReference& row) {
				if (row.pixels == 0)
					return;
				std::lock_guard<std::mutex> lock(aboveMutex);
				above.add(row);
			};
			const CpuDemodulation prepared = prepareOnCpu(rf, decimation);
			const bool masked = rf.mask() != nullptr;
			const LogCompressionCpu::RowCompression compression(parameters, masked);
			ImageDescriptor out = prepared.iq;
			out.channels = 1;
			out.pixelType = compression.pixelType();
			out.shift = 0.0;
			out.scale = 1.0;
			std::unique_ptr<MemImage> compressed = MemImage::create(out);
			const std::size_t w = std::size_t(out.width);
			const std::size_t rfHeight = std::size_t(rf.descriptor().height);
			const std::size_t bytes = std::size_t(out.pixelType == PixelType::UInt8 ? 1 : sizeof(float));
			auto* const first = static_cast<std::uint8_t*>(compressed->data());
			const int iqType = prepared.iq.pixelType;
			// Integer IQ: the stored I and Q of one row for each OpenMP thread of the filter's team
			// (at most the threads a region started here may have).
			const std::size_t threads = std::size_t(std::max(1, omp_get_max_threads()));
			std::vector<float> storedRows(iqType == PixelType::Float ? 0 : threads * 2 * w);
			filterOnCpu(rf, cache, prepared, [&](int z, int o, const float* i, const float* q) {
				const std::size_t row = std::size_t(z) * prepared.rows.size() + std::size_t(o);
				// The IQ pixel of a masked RF sample is masked: its sample's own validity.
				const std::uint8_t* valid =
				    prepared.valid.empty()
				        ? nullptr
				        : prepared.valid.data() + (std::size_t(z) * rfHeight + std::size_t(prepared.rows[std::size_t(o)])) * w;
				if (iqType == PixelType::Float)
				{
					count(compression(i, q, valid, w, first + row * w * bytes));
					return;
				}
				// Integer IQ is compressed as stored: the sums rounded as `storeIq` stores them, a valid
				// pixel's I kept off the masked value.
				float* const storedI = storedRows.data() + std::size_t(omp_get_thread_num()) * 2 * w;
				float* const storedQ = storedI + w;
				visitPixelType(iqType, [&](auto tag) {
					using O = typename decltype(tag)::type;
					if constexpr (std::is_same_v<O, std::int8_t> || std::is_same_v<O, std::int16_t>)
					{
						for (std::size_t x = 0; x < w; ++x)
						{
							const O stored = GL::storeAsTexel<O>(i[x]);
							storedI[x] = float(valid ? keptOffMasked(stored) : stored);
							storedQ[x] = float(GL::storeAsTexel<O>(q[x]));
						}
					}
				});
				count(compression(storedI, storedQ, valid, w, first + row * w * bytes));
			});
			if (aboveReference)
				*aboveReference = above;
			auto image = std::make_shared<SharedImage>(std::move(compressed));
			if (masked)
				image->setMask(std::make_shared<IntensityMask>(
				    out.pixelType, out.pixelType == PixelType::UInt8 ? 0.0 : std::numeric_limits<double>::quiet_NaN()));
			return image;
		}
	}

	IqDemodulation::CachedSignals::CachedSignals() = default;
	IqDemodulation::CachedSignals::~CachedSignals()
	{
		// Carrier, resampler, filter: the reverse of their building.
		carrier.reset();
		resampler.reset();
		lowPassFilter.reset();
	}
	IqDemodulation::CachedSignals::CachedSignals(CachedSignals&&) noexcept = default;
	IqDemodulation::CachedSignals& IqDemodulation::CachedSignals::operator=(CachedSignals&&) noexcept = default;

	IqDemodulation::IqDemodulation() = default;
	IqDemodulation::~IqDemodulation() = default;

	IqDemodulation::IqDemodulation(IqDemodulation&& other) noexcept
	{
		std::lock_guard<std::mutex> lock(other.m_mutex);
		m_cache = std::move(other.m_cache);
		m_builds = other.m_builds;
	}

	IqDemodulation& IqDemodulation::operator=(IqDemodulation&& other) noexcept
	{
		if (this != &other)
		{
			std::scoped_lock lock(m_mutex, other.m_mutex);
			m_cache = std::move(other.m_cache);
			m_builds = other.m_builds;
		}
		return *this;
	}

	std::uint64_t IqDemodulation::cacheBuilds() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_builds;
	}

	bool IqDemodulation::cacheFits(int height, double fs, double fd, double cutoff, int length) const
	{
		// Exact comparisons: a NaN never fits. A cache whose objects moved away counts as absent.
		return m_cache && m_cache->lowPassFilter && m_cache->resampler && m_cache->carrier &&
		       m_cache->samplingFrequency == fs && m_cache->demodulationFrequency == fd && m_cache->cutoffFactor == cutoff &&
		       m_cache->filterLength == length && m_cache->carrier->descriptor().height == height;
	}

	void IqDemodulation::updateCachedSignals(int height, double fs, double fd, double cutoff, int length) const
	{
		const TypedImage<float> taps = Signal::createFirFilter(Signal::FilterType::Lowpass, float(fs), 0.0f,
		                                                        float(cutoff * fd), length, 1);
		CachedSignals cache;
		cache.lowPassFilter = std::make_unique<GlConvolutionFilter>();
		cache.lowPassFilter->setKernel(taps);
		cache.resampler = std::make_unique<ImageResamplingAlgorithm>();
		cache.resampler->setSequentialMode(true);
		cache.resampler->setReductionMode(0);
		const TypedImage<float> carrier = Signal::sinusoidComplex(float(fs), float(-fd), height, 2.0f, 0.0f, 1);
		cache.carrier = std::make_unique<SharedImage>(carrier.clone());
		cache.filterLength = length;
		cache.samplingFrequency = fs;
		cache.demodulationFrequency = fd;
		cache.cutoffFactor = cutoff;
		m_cache = std::move(cache);
		++m_builds;
	}

	std::shared_ptr<SharedImage> IqDemodulation::demodulateAndCompress(const SharedImage& original, double fs,
	                                                                   double fd, int decimation, double cutoff,
	                                                                   int length,
	                                                                   const LogCompressionAlgorithm::Parameters& p,
	                                                                   LogCompressionAlgorithm::AboveReference* aboveReference) const
	{
		if (BmodePath::current() != BmodePath::Path::Cpu || decimation < 1 ||
		    !demodulatable(original.descriptor().pixelType) || holdsNoSamples(original.descriptor()))
			return nullptr;
		const std::shared_ptr<SharedImage> prepared = demodulationInput(original);
		const SharedImage& rf = prepared ? *prepared : original;
		const ImageDescriptor& d = rf.descriptor();
		if (!cpuFormApplies(rf))
			return nullptr;

		std::lock_guard<std::mutex> lock(m_mutex);
		if (!cacheFits(d.height, fs, fd, cutoff, length))
			updateCachedSignals(d.height, fs, fd, cutoff, length);
		return demodulateAndCompressOnCpu(rf, *m_cache, decimation, p, aboveReference);
	}

	std::shared_ptr<SharedImage> IqDemodulation::demodulate(const SharedImage& original, double fs, double fd,
	                                                        int decimation, double cutoff, int length) const
	{
		const int pixelType = original.descriptor().pixelType;
		if (!demodulatable(pixelType))
		{
			Log::write(Log::Error, kLogCategory, kBadPixelType, pixelType);
			return nullptr;
		}
		if (decimation < 1)
		{
			Log::write(Log::Error, kLogCategory, kBadDecimation, decimation);
			return nullptr;
		}
		if (const std::string empty = emptyImageRefusal(original.descriptor()); !empty.empty())
		{
			Log::write(Log::Error, kLogCategory, "{}", empty);
			return nullptr;
		}
		const std::shared_ptr<SharedImage> prepared = demodulationInput(original);
		const SharedImage& rf = prepared ? *prepared : original;
		const ImageDescriptor& d = rf.descriptor();

		std::lock_guard<std::mutex> lock(m_mutex);
		const bool rebuild = !cacheFits(d.height, fs, fd, cutoff, length);
		if (rebuild)
			updateCachedSignals(d.height, fs, fd, cutoff, length);
		const CachedSignals& cache = *m_cache;
		if (BmodePath::current() == BmodePath::Path::Cpu && cpuFormApplies(rf))
			return demodulateOnCpu(rf, cache, decimation);

		std::shared_ptr<SharedImage> iq;
		std::shared_ptr<MemImage> valid;
		GL::runWithOpenGL([&] {
			const std::unique_ptr<SharedImage> mixed = mixWithCarrier(rf, *cache.carrier);
			if (!mixed)
			{
				Log::write(Log::Error, kLogCategory, kNotMixed);
				return;
			}
			ImageDescriptor filteredDescriptor = d;
			filteredDescriptor.channels = 2;
			// I and Q take negative values: unsigned samples cannot hold them.
			if (d.pixelType == PixelType::UInt8 || d.pixelType == PixelType::UInt16)
				filteredDescriptor.pixelType = PixelType::Float;
			std::shared_ptr<SharedImage> filtered;
			if (GL::Image::withinLimits(filteredDescriptor))
			{
				auto filteredTexture = std::make_shared<GL::Image>(filteredDescriptor);
				cache.lowPassFilter->compute(*GL::uploadGl(*mixed)->image(), *filteredTexture);
				filtered = std::make_shared<SharedImage>(std::make_shared<GL::TextureRepresentation>(std::move(filteredTexture)));
			}
			else
			{
				// No texture holds the image (a whole acquisition in one 3-D image): the same filter on the CPU.
				auto samples = MemImage::create(filteredDescriptor);
				cache.lowPassFilter->compute(mixed->mem(), *samples);
				filtered = std::make_shared<SharedImage>(std::move(samples));
			}

			Eigen::Vector3d spacing = d.spacing;
			spacing.y() *= double(decimation);
			cache.resampler->setTargetSpacing(spacing);
			iq = cache.resampler->processImage(filtered, DataComponentList()).first;
			if (iq && rf.mask())
			{
				// Which decimated samples come from masked RF samples: the validity resampled alike.
				const Array<SharedImage const> rfLeaf(&rf);
				std::shared_ptr<SharedImage> validity = evaluateIntoNewImage<unsigned char>(
				    MaskLeaf<Array<SharedImage const>>(rfLeaf, rf.mask()) > 0);
				if (validity)
					if (auto decimated = cache.resampler->processImage(validity, DataComponentList()).first)
						valid = decimated->sharedMem();
			}
			// Objects built in this call (the carrier's and the taps' textures) are complete for
			// every other context from here on.
			if (rebuild)
				GL::finish();
		});
		if (!iq || !rf.mask())
			return iq;
		if (!valid || valid->descriptor().dimensions() != iq->descriptor().dimensions())
		{
			Log::write(Log::Error, kLogCategory, kNotMixed);
			return nullptr;
		}
		MemImage& samples = iq->mem();
		double maskedValue = 0.0;
		visitPixelType(samples.descriptor().pixelType,
		               [&](auto tag) { maskedValue = markMasked<typename decltype(tag)::type>(samples, *valid); });
		iq->setDirtyMem();
		iq->setMask(std::make_shared<IntensityMask>(samples.descriptor().pixelType, maskedValue));
		return iq;
	}
}
