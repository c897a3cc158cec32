#pragma once

#include <imagemath/Array.h>
#include <imagemath/ElementIO.h>
#include <imagemath/ExprBase.h>

#include <velquari/ImageMath/NodeBases.h>

#include <Eigen/Core>
#include <fmt/format.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

/// Views that read an image leaf differently: its first channel repeated to several channels, and
/// the image read through a permutation of its axes (with an offset and clamping at its edges).
namespace Velquari::ImageMath
{
	/// A view of an image: output pixel pos reads the image at q with q[j] = (pos +
	/// origin)[inverseAxisOrder[j]], clamped into the image (or, with the wrap mode clamp-to-border,
	/// the border colour where q lies outside), channel for channel. The view reports `extents`.
	/// Over `SharedImage const` (T void) in trees, over `const TypedImage<T>` after rebinding.
	template <class Image, class T>
	class Array<Image, T, 1> : public ExprBaseTpl<Array<Image, T, 1>>,
	                           public internal::ArrayBase,
	                           public internal::ArrayGl<Array<Image, T, 1>>
	{
		using Traits = detail::LeafImage<Image>;

	public:
		using ImagePointer = typename Traits::Pointer;
		using ElementType = T;
		static constexpr bool isShared = Traits::shared;
		static constexpr bool isConst = std::is_const_v<Image>;
		static constexpr bool typed = !isShared;
		static_assert(isConst, "a view is read, never assigned");

		/// A view over `image` (not owned) at the identity order, zero origin and zero extents.
		explicit Array(ImagePointer image, bool rawValues = false, MagFilter magFilter = MagFilter::Nearest,
		               Wrap wrap = Wrap::ClampToEdge, const std::array<float, 4>& border = {})
		    : image(image), rawValues(rawValues), magFilter(magFilter), wrap(wrap), border(border)
		{
			const ImageDescriptor& d = image->descriptor();
			if constexpr (isShared)
				m_deviceStrategy = detail::sharedLeafDeviceStrategy(d);
			else
			{
				data = image->data();
				m_descriptor = d;
				m_mapped = !rawValues && d.hasShiftOrScale();
			}
		}
		/// The same with a given device strategy (the rebinding keeps the strategy of the view it replaces).
		Array(ImagePointer image, bool rawValues, MagFilter magFilter, Wrap wrap, const std::array<float, 4>& border,
		      int deviceStrategy)
		    : Array(image, rawValues, magFilter, wrap, border)
		{
			m_deviceStrategy = deviceStrategy;
		}
		/// A new view over the same image, settings and triples; named "uninitialized", device strategy
		/// worked out again.
		Array(const Array& other) : Array(other.image, other.rawValues, other.magFilter, other.wrap, other.border)
		{
			copyTriples(other);
		}
		Array& operator=(const Array&) = delete;

		/// Reads the image through `order` (a permutation of 0, 1, 2): the view's extents are
		/// `reference` taken in that order, the origin 0. Throws std::invalid_argument for another order.
		void setAxisOrder(const std::array<int, 3>& order, const Eigen::Vector3i& reference)
		{
			std::array<int, 3> inverse = {-1, -1, -1};
			for (int i = 0; i < 3; ++i)
			{
				if (order[i] < 0 || order[i] > 2 || inverse[order[i]] != -1)
					throw std::invalid_argument(fmt::format("An axis order is a permutation of 0, 1 and 2, got ({}, {}, {})",
					                                        order[0], order[1], order[2]));
				inverse[order[i]] = i;
			}
			origin = {0, 0, 0};
			extents = {reference[order[0]], reference[order[1]], reference[order[2]]};
			axisOrder = order;
			inverseAxisOrder = inverse;
		}

		/// The image's descriptor with the view's extents.
		ImageDescriptor imgDesc() const override
		{
			ImageDescriptor d = image->descriptor();
			d.width = extents[0];
			d.height = extents[1];
			d.slices = extents[2];
			return d;
		}
		int numImages() const override { return 1; }
		int deviceStrategy() const override { return m_deviceStrategy; }

		const SharedImage* sharedImage() const
		{
			if constexpr (isShared)
				return image;
			else
				return nullptr;
		}

		/// The view over the host image seen as elements of U (T when declared), same settings and triples.
		template <class U>
		auto convertToTyped() const
		{
			if constexpr (!isShared)
				return *this;
			else
			{
				using E = std::conditional_t<std::is_void_v<T>, U, T>;
				Array<const TypedImage<E>, E, 1> typedView(image->sharedMem().get(), rawValues, magFilter, wrap, border,
				                                          m_deviceStrategy);
				typedView.copyTriples(*this);
				return typedView;
			}
		}

		/// Channel `e.c` of the image at the view's source position of pixel (e.x, e.y, e.z).
		double eval(const Element& e) const
		{
			static_assert(!isShared, "only typed views are evaluated per element");
			const std::array<int, 3> pos = {e.x + origin[0], e.y + origin[1], e.z + origin[2]};
			std::array<int, 3> q = {pos[std::size_t(inverseAxisOrder[0])], pos[std::size_t(inverseAxisOrder[1])],
			                        pos[std::size_t(inverseAxisOrder[2])]};
			const std::array<int, 3> size = {m_descriptor.width, m_descriptor.height, m_descriptor.slices};
			if (wrap == Wrap::ClampToBorder)
				for (std::size_t j = 0; j < 3; ++j)
					if (q[j] < 0 || q[j] >= size[j])
						return e.c < 4 ? double(border[std::size_t(e.c)]) : 0.0;
			for (std::size_t j = 0; j < 3; ++j)
				q[j] = std::clamp(q[j], 0, size[j] - 1);
			const std::size_t i =
			    m_descriptor.index(q[0], q[1], q[2]) * std::size_t(m_descriptor.channels) + std::size_t(e.c);
			const double v = m_descriptor.pixelType == pixelTypeOf<T>()
			                     ? double(static_cast<const T*>(data)[i])
			                     : detail::readElement(m_descriptor.pixelType, data, i);
			return m_mapped ? m_descriptor.storageToOriginal(v) : v;
		}

		/// The view may be read at any extents; it needs an image with pixels and enough channels.
		std::string shapeMismatch(const ImageDescriptor&, int channels) const
		{
			const ImageDescriptor d = image->descriptor();
			if (d.width < 1 || d.height < 1 || d.slices < 1)
				return "a view reads an image without pixels";
			if (d.channels < channels)
				return fmt::format("a view of an image with {} channels is read as {} channels", d.channels, channels);
			return {};
		}
		int threadCapacity() const { return internal::kUnlimitedThreads; }

		/// The sample at the view's source position in GLSL, clamped into the image (or the border
		/// colour outside it).
		std::string evalString(bool) const override
		{
			const ImageDescriptor d = image->descriptor();
			const std::string shifted = fmt::format("(pos + ivec3({}, {}, {}))", origin[0], origin[1], origin[2]);
			const std::string q = fmt::format("ivec3({0}[{1}], {0}[{2}], {0}[{3}])", shifted, inverseAxisOrder[0],
			                                  inverseAxisOrder[1], inverseAxisOrder[2]);
			const std::string size = fmt::format("ivec3({}, {}, {})", d.width, d.height, d.slices);
			const std::string value = this->loadText(fmt::format("clamp({}, ivec3(0), {} - ivec3(1))", q, size));
			if (wrap != Wrap::ClampToBorder)
				return value;
			return fmt::format("((any(lessThan({0}, ivec3(0))) || any(greaterThanEqual({0}, {1}))) ? vec4({2}, {3}, {4}, "
			                   "{5}) : {6})",
			                   q, size, floatLiteral(border[0]), floatLiteral(border[1]), floatLiteral(border[2]),
			                   floatLiteral(border[3]), value);
		}

		/// The image, not owned.
		ImagePointer image;
		/// Added to the evaluated position before the permutation.
		std::array<int, 3> origin = {0, 0, 0};
		/// Width, height and slices the view reports.
		std::array<int, 3> extents = {0, 0, 0};
		std::array<int, 3> axisOrder = {0, 1, 2};
		/// inverseAxisOrder[axisOrder[i]] = i.
		std::array<int, 3> inverseAxisOrder = {0, 1, 2};
		/// Typed views: the first element of the host image (null for `SharedImage` views).
		typename Traits::Data data = nullptr;
		/// Whether samples are used as stored, without the descriptor's intensity mapping.
		bool rawValues;
		MagFilter magFilter;
		Wrap wrap;
		std::array<float, 4> border;

	private:
		template <class, class, int>
		friend class Array;

		/// Origin, extents and both orders of `other`, a view over the same image.
		template <class Other>
		void copyTriples(const Other& other)
		{
			origin = other.origin;
			extents = other.extents;
			axisOrder = other.axisOrder;
			inverseAxisOrder = other.inverseAxisOrder;
		}

		/// A GLSL float literal, exact for finite values; infinities and NaN by their bits.
		static std::string floatLiteral(float v)
		{
			if (std::isfinite(v))
				return fmt::format("float({:.9g})", v);
			std::uint32_t bits;
			std::memcpy(&bits, &v, sizeof bits);
			return fmt::format("uintBitsToFloat({}u)", bits);
		}

		int m_deviceStrategy = DeviceStrategy::CpuOnly;
		/// Typed views: the host image's descriptor, taken at construction.
		ImageDescriptor m_descriptor;
		bool m_mapped = false;
	};

	namespace internal
	{
		/// The operand's last value read by one thread. Aligned so that records of different threads
		/// never share a cache line.
		struct alignas(128) BroadcastCacheEntry
		{
			/// Element index of channel 0 of the cached pixel; -1: none.
			std::int64_t index = -1;
			double value = 0.0;
		};

		/// Channel 0 of an image leaf repeated to `channelCount` channels. Each thread reads a pixel's
		/// value once and reuses it for the pixel's other channels.
		template <class E>
		class BroadcastChannelsTpl : public ExprBaseTpl<BroadcastChannelsTpl<E>>,
		                             public ChannelSwizzleViewBase,
		                             public ChannelSwizzleViewGl
		{
		public:
			static constexpr bool typed = E::typed;

			/// Throws std::length_error for a negative channel count.
			BroadcastChannelsTpl(const E& leaf, int channelCount)
			    : ChannelSwizzleViewBase(zeros(channelCount)),
			      m_operand(leaf.image, leaf.rawValues, leaf.magFilter, leaf.wrap, leaf.border),
			      m_operandDescriptor(leaf.imgDesc()), m_threadCache(std::size_t(omp_get_max_threads()))
			{
			}
			BroadcastChannelsTpl(const BroadcastChannelsTpl&) = default;
			BroadcastChannelsTpl& operator=(const BroadcastChannelsTpl&) = delete;

			int numImages() const override { return m_operand.numImages(); }
			/// GLSL vectors hold at most four channels.
			int deviceStrategy() const override
			{
				const int indices = channelIndices().size() <= 4 ? DeviceStrategy::CpuOrGl : DeviceStrategy::CpuOnly;
				return std::min(m_operand.deviceStrategy(), indices);
			}
			const GlExprInterface* operand() const override { return &m_operand; }
			GlExprInterface* operand() override { return &m_operand; }

			template <class U>
			auto convertToTyped() const
			{
				auto leaf = m_operand.template convertToTyped<U>();
				return BroadcastChannelsTpl<decltype(leaf)>(leaf, int(channelIndices().size()));
			}
			/// Channel 0 of the operand at the element's pixel, whatever channel is asked for.
			double eval(const Element& e) const
			{
				const std::int64_t key = std::int64_t(e.i) - e.c;
				BroadcastCacheEntry& entry = m_threadCache[std::size_t(e.thread)];
				if (entry.index != key)
				{
					const std::size_t first =
					    m_operandDescriptor.index(e.x, e.y, e.z) * std::size_t(m_operandDescriptor.channels);
					entry.value = m_operand.eval({e.x, e.y, e.z, 0, first, e.thread});
					entry.index = key;
				}
				return entry.value;
			}
			/// The operand is read at the output's pixels, unclamped: it must have the output's extents.
			std::string shapeMismatch(const ImageDescriptor& output, int channels) const
			{
				if (std::size_t(channels) != channelIndices().size())
					return fmt::format("a channel broadcast yields {} channels, not the {} it is read as",
					                   channelIndices().size(), channels);
				return m_operand.shapeMismatch(output, m_operandDescriptor.channels);
			}
			int threadCapacity() const { return int(m_threadCache.size()); }

			/// The cached value of each thread, for tests.
			const std::vector<BroadcastCacheEntry>& threadCache() const { return m_threadCache; }

		private:
			static std::vector<std::size_t> zeros(int count)
			{
				if (count < 0)
					throw std::length_error("vector too long");
				return std::vector<std::size_t>(std::size_t(count), 0);
			}

			E m_operand;
			ImageDescriptor m_operandDescriptor;
			mutable std::vector<BroadcastCacheEntry> m_threadCache;
		};
	}

	/// Channel 0 of `leaf` repeated to `channelCount` channels.
	template <class Image, class T>
	auto broadcastChannels(const Array<Image, T, 0>& leaf, int channelCount)
	{
		return internal::BroadcastChannelsTpl<Array<Image, T, 0>>(leaf, channelCount);
	}
}
