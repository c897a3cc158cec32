#pragma once

#include <imagemath/ElementIO.h>
#include <imagemath/ExprBase.h>

#include <velquari/ImageMath/GlEvaluation.h>
#include <velquari/ImageMath/NodeBases.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/SharedImage.h>

#include <fmt/format.h>

#include <array>
#include <string>
#include <type_traits>

namespace Velquari::ImageMath
{
	/// An image leaf over `Image`: `SharedImage const` (an input whose element type is known at run
	/// time, T void), `SharedImage` (an output, with its element type T unsigned char or float, or void
	/// for the image's own), or a host image seen as `TypedImage<T>` (const for inputs), which the CPU
	/// evaluation makes by rebinding. N 0 is the plain leaf.
	template <class Image, class T = void, int N = 0>
	class Array;

	namespace internal
	{
		template <class Output, class E>
		void assign(Output& output, const E& expression);

		/// The GLSL side of an `Array` leaf: the host's image-leaf operations, no children, and the
		/// sampler settings, which live in the leaf.
		template <class A>
		class ArrayGl : public ArrayGlBase
		{
		public:
			std::vector<const GlExprInterface*> children() const override { return {}; }
			std::vector<GlExprInterface*> children() override { return {}; }
			/// False (and no change) when the leaf's filter already is `filter`.
			bool setMagFilter(MagFilter filter) override
			{
				if (self().magFilter == filter)
					return false;
				self().magFilter = filter;
				return true;
			}
			/// False (and no change) when the leaf's wrap mode already is `wrap`.
			bool setWrap(Wrap wrap) override
			{
				if (self().wrap == wrap)
					return false;
				self().wrap = wrap;
				return true;
			}

			/// Renders `root` into the leaf's image with the host's GL evaluator; false when it declines.
			bool assignGl(const GlExprInterface& root)
			{
				if constexpr (A::isShared && !A::isConst)
					return internal::assignGl(*self().image, self().rawValues, root);
				else
					return false;
			}

		protected:
			const SharedImage* glImage() const override { return self().sharedImage(); }
			bool glRawValues() const override { return self().rawValues; }

		private:
			A& self() { return static_cast<A&>(*this); }
			const A& self() const { return static_cast<const A&>(*this); }
		};
	}

	namespace detail
	{
		template <class Image>
		struct LeafImage;
		template <>
		struct LeafImage<const SharedImage>
		{
			static constexpr bool shared = true;
			using Pointer = const SharedImage*;
			using Data = const void*;
		};
		template <>
		struct LeafImage<SharedImage>
		{
			static constexpr bool shared = true;
			using Pointer = SharedImage*;
			using Data = void*;
		};
		template <class U>
		struct LeafImage<const TypedImage<U>>
		{
			static constexpr bool shared = false;
			using Pointer = const MemImage*;
			using Data = const void*;
		};
		template <class U>
		struct LeafImage<TypedImage<U>>
		{
			static constexpr bool shared = false;
			using Pointer = MemImage*;
			using Data = void*;
		};

		/// Why `what`, of shape `d`, cannot be read per element of `output` with `channels` channels;
		/// empty when the extents and the channel count agree.
		inline std::string shapeMismatch(const char* what, const ImageDescriptor& d, const ImageDescriptor& output,
		                                 int channels)
		{
			if (d.width == output.width && d.height == output.height && d.slices == output.slices && d.channels == channels)
				return {};
			return fmt::format("{} of {} x {} x {} pixels with {} channels does not match the {} x {} x {} pixels with {} "
			                   "channels it is read at",
			                   what, d.width, d.height, d.slices, d.channels, output.width, output.height, output.slices,
			                   channels);
		}

		/// Device strategy of a leaf over a `SharedImage` of descriptor `d`: GL cannot hold doubles and
		/// 32-bit integers lose precision there; textures hold at most four channels.
		inline int sharedLeafDeviceStrategy(const ImageDescriptor& d)
		{
			const bool cpuOnly = d.pixelType == PixelType::Double || d.pixelType == PixelType::Int32 ||
			                     d.pixelType == PixelType::UInt32 || d.channels > 4;
			return cpuOnly ? DeviceStrategy::CpuOnly : DeviceStrategy::CpuOrGl;
		}
	}

	template <class Image, class T>
	class Array<Image, T, 0> : public ExprBaseTpl<Array<Image, T, 0>>,
	                           public internal::ArrayBase,
	                           public internal::ArrayGl<Array<Image, T, 0>>
	{
		using Traits = detail::LeafImage<Image>;

	public:
		using ImagePointer = typename Traits::Pointer;
		using ElementType = T;
		static constexpr bool isShared = Traits::shared;
		static constexpr bool isConst = std::is_const_v<Image>;
		static constexpr bool typed = !isShared;
		static_assert(isShared || !std::is_void_v<T>, "a typed leaf has an element type");

		/// A leaf over `image`, which it refers to without owning: the image must outlive the leaf and
		/// every tree holding it. A typed leaf reads the host image's elements through its own pixel type.
		explicit Array(ImagePointer image, bool rawValues = false, MagFilter magFilter = MagFilter::Nearest,
		               Wrap wrap = Wrap::ClampToEdge, const std::array<float, 4>& border = {})
		    : image(image), rawValues(rawValues), magFilter(magFilter), wrap(wrap), border(border)
		{
			if constexpr (isShared)
				m_deviceStrategy = detail::sharedLeafDeviceStrategy(image->descriptor());
			else
			{
				const ImageDescriptor& d = image->descriptor();
				data = image->data();
				m_storedType = d.pixelType;
				m_mapped = !rawValues && d.hasShiftOrScale();
				m_shift = d.shift;
				m_scale = d.scale;
				m_direct = m_storedType == pixelTypeOf<T>() && !m_mapped;
			}
		}
		/// A leaf with a given device strategy in place of the one its image gives (the rebinding keeps
		/// the strategy of the leaf it replaces).
		Array(ImagePointer image, bool rawValues, MagFilter magFilter, Wrap wrap, const std::array<float, 4>& border,
		      int deviceStrategy)
		    : Array(image, rawValues, magFilter, wrap, border)
		{
			m_deviceStrategy = deviceStrategy;
		}
		/// A new leaf over the same image and settings: named "uninitialized", device strategy worked out again.
		Array(const Array& other) : Array(other.image, other.rawValues, other.magFilter, other.wrap, other.border) {}

		/// Evaluates `expression` into the image (GL first, else the CPU); only for output leaves over a
		/// `SharedImage`.
		template <class E>
		Array& operator=(const ExprBaseTpl<E>& expression)
		{
			static_assert(isShared && !isConst, "expressions are assigned to leaves over a non-const SharedImage");
			internal::assign(*this, expression.derived());
			return *this;
		}
		Array& operator=(const Array& other) { return operator=(static_cast<const ExprBaseTpl<Array>&>(other)); }

		ImageDescriptor imgDesc() const override { return image->descriptor(); }
		int numImages() const override { return 1; }
		int deviceStrategy() const override { return m_deviceStrategy; }

		const SharedImage* sharedImage() const
		{
			if constexpr (isShared)
				return image;
			else
				return nullptr;
		}

		/// The leaf over the host image, seen as elements of U for a leaf whose element type is
		/// undeclared (T void), else of T; the device strategy is kept. The source is unchanged.
		template <class U>
		auto convertToTyped() const
		{
			if constexpr (!isShared)
				return *this;
			else
			{
				using E = std::conditional_t<std::is_void_v<T>, U, T>;
				using Typed = Array<std::conditional_t<isConst, const TypedImage<E>, TypedImage<E>>, E, 0>;
				return Typed(image->sharedMem().get(), rawValues, magFilter, wrap, border, m_deviceStrategy);
			}
		}

		/// Element `e.i`, widened to double and mapped to its original intensity unless raw.
		double eval(const Element& e) const
		{
			static_assert(!isShared, "only typed leaves are evaluated per element");
			if (m_direct)
				return double(static_cast<const T*>(data)[e.i]);
			const double v = m_storedType == pixelTypeOf<T>() ? double(static_cast<const T*>(data)[e.i])
			                                                  : detail::readElement(m_storedType, data, e.i);
			return m_mapped ? v / m_scale - m_shift : v;
		}

		std::string shapeMismatch(const ImageDescriptor& output, int channels) const
		{
			return detail::shapeMismatch("an input image", imgDesc(), output, channels);
		}
		int threadCapacity() const { return internal::kUnlimitedThreads; }

		/// The image, not owned.
		ImagePointer image;
		/// Typed leaves: the first element of the host image (null for `SharedImage` leaves).
		typename Traits::Data data = nullptr;
		/// Whether samples are used as stored, without the descriptor's intensity mapping.
		bool rawValues;
		MagFilter magFilter;
		Wrap wrap;
		std::array<float, 4> border;

	private:
		int m_deviceStrategy = DeviceStrategy::CpuOnly;
		int m_storedType = 0;
		bool m_mapped = false;
		/// Elements stored as T without a mapping: read as they are, one test per element.
		bool m_direct = false;
		double m_shift = 0.0;
		double m_scale = 1.0;
	};
}
