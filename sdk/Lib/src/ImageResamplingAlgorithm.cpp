/*
 * Resamples each image of a set to a target spacing by picking the nearest source sample on each
 * axis, so pixel values are copied and never interpolated. compute runs processImage over every
 * image and keeps the new set only if all of them succeed, along with the set's kind, modality,
 * components and timestamps. takeOutput then hands that set over. Bad spacings, oversized results
 * and missing images are logged and turn into an empty result rather than an exception.
 */
#include <velquari/Lib/ImageResamplingAlgorithm.h>

#include <velquari/Core/Log.h>
#include <velquari/Lib/MemImage.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace Velquari
{
	namespace
	{
		constexpr const char* kCategory = "ImageResamplingAlgorithm";
		constexpr const char* kUnknownMode = "ImageResamplingAlgorithm: reduction mode {} is unknown; 0 (nearest) is the only one";
		constexpr const char* kBadTarget = "Target spacing ({}, {}, {}) mm must be positive and finite on every axis";
		constexpr const char* kBadSpacing = "Image spacing ({}, {}, {}) mm must be positive and finite on every axis";
		constexpr const char* kNoImage = "No image to resample";
		constexpr const char* kFailed = "Resampling image {} of {} failed";
		constexpr const char* kTooLarge =
		    "Target spacing ({}, {}, {}) mm would make an image of {} x {} x {} pixels from one of {} x {} x {}";
		/// More output pixels than this are refused rather than allocated.
		constexpr double kMaxPixels = double(1 << 30);

		// NaN fails the comparison with 0, so this check refuses NaN as well as zero, negative and
		// infinite spacings.
		bool usable(const Eigen::Vector3d& spacing)
		{
			return (spacing.array() > 0).all() && spacing.allFinite();
		}

		/// Output samples along an axis of n samples; the small allowance keeps ratios such as
		/// 3 * 0.1 / 0.3 from losing a sample.
		double outputCount(int n, double spacing, double target) { return std::floor((n - 1) * spacing / target + 1e-9) + 1; }
	}

	ImageResamplingAlgorithm::ImageResamplingAlgorithm(const SharedImageSet* input) : m_input(input) {}

	// Output sample i takes source index round(i * target / spacing), clamped to the last sample.
	// For example, with n = 4, spacing 1 and target 2, the count is floor(3 / 2) + 1 = 2, and the
	// indices are 0 and 2.
	std::vector<int> ImageResamplingAlgorithm::sourceIndices(int n, double spacing, double target)
	{
		const int count = int(outputCount(n, spacing, target));
		std::vector<int> indices(static_cast<std::size_t>(count));
		for (int i = 0; i < count; ++i)
			indices[std::size_t(i)] = std::min(int(std::floor(i * target / spacing + 0.5)), n - 1);
		return indices;
	}

	ImageResamplingAlgorithm::~ImageResamplingAlgorithm() = default;

	// Mode 0 is the only value accepted. Any other value throws and leaves the stored mode
	// unchanged.
	void ImageResamplingAlgorithm::setReductionMode(int mode)
	{
		if (mode != 0)
			throw std::invalid_argument(fmt::format(kUnknownMode, mode));
		m_reductionMode = mode;
	}

	SequentialImageProcessor::Result ImageResamplingAlgorithm::processImage(std::shared_ptr<SharedImage> image,
	                                                                        const DataComponentList& components) const
	{
		// Every failure path logs an error and returns an empty Result, and compute stops at the
		// first empty image it gets.
		if (!image)
		{
			Log::write(Log::Error, kCategory, "{}", kNoImage);
			return {};
		}
		const Eigen::Vector3d& t = m_targetSpacing;
		if (!usable(t))
		{
			Log::write(Log::Error, kCategory, kBadTarget, t.x(), t.y(), t.z());
			return {};
		}
		const MemImage& input = image->mem();
		const ImageDescriptor& in = input.descriptor();
		if (!usable(in.spacing))
		{
			Log::write(Log::Error, kCategory, kBadSpacing, in.spacing.x(), in.spacing.y(), in.spacing.z());
			return {};
		}

		const Eigen::Vector3d counts(outputCount(in.width, in.spacing.x(), t.x()),
		                             outputCount(in.height, in.spacing.y(), t.y()),
		                             outputCount(in.slices, in.spacing.z(), t.z()));
		// The comparison is negated so that a NaN product is refused as well as one above 2^30
		// pixels. The check runs before any index vector or output buffer is allocated.
		if (!(counts.prod() <= kMaxPixels))
		{
			Log::write(Log::Error, kCategory, kTooLarge, t.x(), t.y(), t.z(), counts.x(), counts.y(), counts.z(), in.width,
			           in.height, in.slices);
			return {};
		}
		const std::vector<int> xs = sourceIndices(in.width, in.spacing.x(), t.x());
		const std::vector<int> ys = sourceIndices(in.height, in.spacing.y(), t.y());
		const std::vector<int> zs = sourceIndices(in.slices, in.spacing.z(), t.z());
		// The output keeps the input's pixel type, channels, shift and scale. Only its dimensions
		// and spacing change.
		ImageDescriptor out = in;
		out.setDimensions({int(xs.size()), int(ys.size()), int(zs.size())});
		out.spacing = t;
		auto output = MemImage::create(out);
		const std::size_t pixelBytes = std::size_t(in.channels) * std::size_t(in.typeSize());
		const auto* source = static_cast<const unsigned char*>(input.data());
		auto* target = static_cast<unsigned char*>(output->data());
		// Each output pixel is copied whole, all channels at once, from the source pixel picked on
		// each axis.
		for (std::size_t z = 0; z < zs.size(); ++z)
			for (std::size_t y = 0; y < ys.size(); ++y)
				for (std::size_t x = 0; x < xs.size(); ++x)
					std::memcpy(target + out.index(int(x), int(y), int(z)) * pixelBytes,
					            source + in.index(xs[x], ys[y], zs[z]) * pixelBytes, pixelBytes);

		auto result = std::make_shared<SharedImage>(std::move(output));
		// The result carries over the input's mask and modality. The components it was given are
		// returned unchanged.
		result->setMask(image->mask());
		result->setModality(image->modality());
		return {result, components};
	}

	void ImageResamplingAlgorithm::compute()
	{
		// Status is set to Error and the old output is dropped first. That way, every early return
		// leaves a failed status and no stale result.
		setStatus(Error);
		m_output.reset();
		if (!m_input)
			return;
		auto output = std::make_unique<SharedImageSet>();
		output->setKind(m_input->kind());
		output->setModality(m_input->modality());
		// The set-level components are copied here. Each image's own components come from
		// processImage's result in the loop.
		output->components() = m_input->components();
		for (int i = 0; i < m_input->size(); ++i)
		{
			auto [image, components] = processImage(m_input->get(i), m_input->components(i));
			if (!image)
			{
				Log::write(Log::Error, kCategory, kFailed, i, m_input->size());
				return;
			}
			output->add(image);
			output->components(i) = components;
			output->setTimestamp(i, m_input->timestamp(i));
		}
		m_output = std::move(output);
		setStatus(Success);
	}

	// The output is moved out, so a second call returns an empty list until compute runs again.
	OwningDataList ImageResamplingAlgorithm::takeOutput()
	{
		OwningDataList list;
		if (m_output)
			list.add(std::move(m_output));
		return list;
	}
}
