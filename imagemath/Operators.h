/*
 * Builds the operator nodes of an expression tree: a unary node that applies a functor to one
 * child, a binary node that combines two children element by element, and a channel-sum node that
 * folds each pixel's channels into one value. Each node holds its children by value and passes
 * numImages, deviceStrategy, threadCapacity and shapeMismatch down to them, combining the answers
 * of several children. convertToTyped rebuilds the same node over children converted to element
 * type U. The free functions at the end wrap the `derived()` form of their arguments in these
 * nodes, so a tree is built by nesting values.
 */
#pragma once

#include <imagemath/ExprBase.h>
#include <imagemath/Functors.h>

#include <velquari/ImageMath/NodeBases.h>
#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <type_traits>

namespace Velquari::ImageMath::internal
{
	/// op(operand). Over `SharedImage` leaves the result has the operand's pixel type, over typed
	/// leaves double (the CPU computes every node in double).
	template <class Op, class E>
	class UnaryOpTpl : public ExprBaseTpl<UnaryOpTpl<Op, E>>, public UnaryOpBase, public UnaryOpGl
	{
	public:
		static constexpr bool typed = E::typed;

		// The result pixel type is passed to the base before the operand is copied, so it reads
		// the caller's operand; a typed tree always reports Double.
		explicit UnaryOpTpl(const E& operand, const Op& op = Op())
		    : UnaryOpBase(typed ? PixelType::Double : operand.imgDesc().pixelType), m_operand(operand), m_op(op)
		{
		}
		UnaryOpTpl(const UnaryOpTpl&) = default;
		UnaryOpTpl& operator=(const UnaryOpTpl&) = delete;

		int numImages() const override { return m_operand.numImages(); }
		int deviceStrategy() const override { return m_operand.deviceStrategy(); }
		GlExprInterface* operand() override { return &m_operand; }
		const GlExprInterface* operand() const override { return &m_operand; }
		const ImgOps::UnaryImgOpGl* op() const override { return &m_op; }

		template <class U>
		auto convertToTyped() const
		{
			auto operand = m_operand.template convertToTyped<U>();
			// The rebuilt node gets a default-constructed Op, not a copy of m_op.
			return UnaryOpTpl<Op, decltype(operand)>(operand);
		}
		// The operand is evaluated at the same element and the functor is applied to it; abs over
		// -3 gives 3.
		double eval(const Element& e) const { return m_op(m_operand.eval(e)); }
		std::string shapeMismatch(const ImageDescriptor& output, int channels) const
		{
			return m_operand.shapeMismatch(output, channels);
		}
		int threadCapacity() const { return m_operand.threadCapacity(); }

	private:
		E m_operand;
		Op m_op;
	};

	/// op(lhs, rhs). Over `SharedImage` leaves the result has the lhs's pixel type, over typed leaves
	/// double; `ImgOps::greater` always yields 8-bit.
	template <class Op, class L, class R>
	class BinaryOpTpl : public ExprBaseTpl<BinaryOpTpl<Op, L, R>>, public BinaryOpBase, public BinaryOpGl
	{
	public:
		static constexpr bool typed = L::typed || R::typed;

		// pixelTypeFor looks only at the lhs, so the rhs's pixel type never affects the result
		// type.
		BinaryOpTpl(const L& lhs, const R& rhs, const Op& op = Op())
		    : BinaryOpBase(pixelTypeFor(lhs)), m_lhs(lhs), m_rhs(rhs), m_op(op)
		{
		}
		/// A new node from the source's children and functor.
		BinaryOpTpl(const BinaryOpTpl& other) : BinaryOpTpl(other.m_lhs, other.m_rhs, other.m_op) {}
		BinaryOpTpl& operator=(const BinaryOpTpl&) = delete;

		// A node needs as many images as its hungriest child, while the smaller device-strategy
		// value of the two children applies to the whole node.
		int numImages() const override { return std::max(m_lhs.numImages(), m_rhs.numImages()); }
		int deviceStrategy() const override { return std::min(m_lhs.deviceStrategy(), m_rhs.deviceStrategy()); }
		const GlExprInterface* lhs() const override { return &m_lhs; }
		GlExprInterface* lhs() override { return &m_lhs; }
		const GlExprInterface* rhs() const override { return &m_rhs; }
		GlExprInterface* rhs() override { return &m_rhs; }
		const ImgOps::BinaryImgOpGl* op() const override { return &m_op; }

		template <class U>
		auto convertToTyped() const
		{
			auto lhs = m_lhs.template convertToTyped<U>();
			auto rhs = m_rhs.template convertToTyped<U>();
			return BinaryOpTpl<Op, decltype(lhs), decltype(rhs)>(lhs, rhs, m_op);
		}
		// Both children are always evaluated, lhs first, and no branch is skipped.
		double eval(const Element& e) const { return m_op(m_lhs.eval(e), m_rhs.eval(e)); }
		std::string shapeMismatch(const ImageDescriptor& output, int channels) const
		{
			// The lhs is checked first; when it reports a reason, that reason is returned and the
			// rhs is not checked.
			std::string why = m_lhs.shapeMismatch(output, channels);
			return why.empty() ? m_rhs.shapeMismatch(output, channels) : why;
		}
		// A node runs on no more threads than its most limited child allows: an unlimited lhs and
		// an rhs stash with 8 records give 8.
		int threadCapacity() const { return std::min(m_lhs.threadCapacity(), m_rhs.threadCapacity()); }

	private:
		static int pixelTypeFor(const L& lhs)
		{
			// This test comes before the typed one, so `greater` yields UInt8 even over typed
			// leaves.
			if constexpr (std::is_same_v<Op, ImgOps::greater>)
				return PixelType::UInt8;
			else if constexpr (typed)
				return PixelType::Double;
			else
				return lhs.imgDesc().pixelType;
		}

		L m_lhs;
		R m_rhs;
		Op m_op;
	};

	/// The sum of the operand's channels per pixel, in channel order: one channel.
	template <class Op, class E>
	class ChannelReductionTpl : public ExprBaseTpl<ChannelReductionTpl<Op, E>>,
	                            public ChannelReductionBase,
	                            public ChannelReductionGl
	{
		static_assert(std::is_same_v<Op, ImgOps::add>, "channels are reduced by summing");

	public:
		static constexpr bool typed = E::typed;

		// The channel count is read once here, and every later eval loops over that count.
		explicit ChannelReductionTpl(const E& operand)
		    : m_operand(operand), m_op(), m_inputChannels(operand.imgDesc().channels)
		{
		}
		ChannelReductionTpl(const ChannelReductionTpl&) = default;
		ChannelReductionTpl& operator=(const ChannelReductionTpl&) = delete;

		ImageDescriptor imgDesc() const override
		{
			ImageDescriptor d = m_operand.imgDesc();
			d.channels = 1;
			// Only the pixel type of typed trees is changed; a SharedImage tree keeps its
			// operand's type.
			if (typed)
				d.pixelType = PixelType::Double;
			return d;
		}
		int numImages() const override { return m_operand.numImages(); }
		int deviceStrategy() const override { return m_operand.deviceStrategy(); }
		GlExprInterface* operand() override { return &m_operand; }
		const GlExprInterface* operand() const override { return &m_operand; }
		const ImgOps::add* op() const override { return &m_op; }
		int inputChannelCount() const override { return m_inputChannels; }
		/// The operand as its own node type (the tree side of the same child).
		const E* typedOperand() const { return &m_operand; }
		E* typedOperand() { return &m_operand; }

		template <class U>
		auto convertToTyped() const
		{
			auto operand = m_operand.template convertToTyped<U>();
			return ChannelReductionTpl<Op, decltype(operand)>(operand);
		}
		/// The operand at elements i * n + k, k = 0 ... n - 1, summed in order.
		double eval(const Element& e) const
		{
			// The output has one channel, so e.i counts pixels and operand element i * n + k is
			// channel k of that pixel: with n = 3 and e.i = 5, elements 15, 16 and 17 are read as
			// channels 0, 1 and 2.
			const std::size_t first = e.i * std::size_t(m_inputChannels);
			// Channel 0 seeds the sum and is always read, even when n is below 1.
			double sum = m_operand.eval({e.x, e.y, e.z, 0, first, e.thread});
			for (int k = 1; k < m_inputChannels; ++k)
				sum = m_op(sum, m_operand.eval({e.x, e.y, e.z, k, first + std::size_t(k), e.thread}));
			return sum;
		}
		std::string shapeMismatch(const ImageDescriptor& output, int channels) const
		{
			// The node must be read as a single channel, and its operand is checked against its
			// own channel count rather than the caller's.
			if (channels != 1)
				return fmt::format("a channel sum yields one channel, not the {} it is read as", channels);
			return m_operand.shapeMismatch(output, m_inputChannels);
		}
		int threadCapacity() const { return m_operand.threadCapacity(); }

	private:
		E m_operand;
		Op m_op;
		int m_inputChannels;
	};
}

namespace Velquari::ImageMath
{
	// Each wrapper stores the concrete derived type, so the node's eval calls its child without
	// any virtual dispatch.
	template <class E>
	auto abs(const ExprBaseTpl<E>& e)
	{
		return internal::UnaryOpTpl<ImgOps::abs, E>(e.derived());
	}
	template <class E>
	auto log(const ExprBaseTpl<E>& e)
	{
		return internal::UnaryOpTpl<ImgOps::log, E>(e.derived());
	}
	template <class E>
	auto sqrt(const ExprBaseTpl<E>& e)
	{
		return internal::UnaryOpTpl<ImgOps::sqrt, E>(e.derived());
	}
	template <class E>
	auto pow2(const ExprBaseTpl<E>& e)
	{
		return internal::UnaryOpTpl<ImgOps::pow2, E>(e.derived());
	}
	/// The sum of `e`'s channels per pixel.
	template <class E>
	auto channelSum(const ExprBaseTpl<E>& e)
	{
		return internal::ChannelReductionTpl<ImgOps::add, E>(e.derived());
	}

	// The operands keep their order in the node: a becomes the lhs, which fixes the result pixel
	// type and is checked and evaluated first.
	template <class L, class R>
	auto operator+(const ExprBaseTpl<L>& a, const ExprBaseTpl<R>& b)
	{
		return internal::BinaryOpTpl<ImgOps::add, L, R>(a.derived(), b.derived());
	}
	template <class L, class R>
	auto operator*(const ExprBaseTpl<L>& a, const ExprBaseTpl<R>& b)
	{
		return internal::BinaryOpTpl<ImgOps::mult, L, R>(a.derived(), b.derived());
	}
	template <class L, class R>
	auto operator/(const ExprBaseTpl<L>& a, const ExprBaseTpl<R>& b)
	{
		return internal::BinaryOpTpl<ImgOps::divide, L, R>(a.derived(), b.derived());
	}
	/// The larger of a and b per element; a on ties and with NaN.
	template <class L, class R>
	auto max(const ExprBaseTpl<L>& a, const ExprBaseTpl<R>& b)
	{
		return internal::BinaryOpTpl<ImgOps::max, L, R>(a.derived(), b.derived());
	}
	/// The smaller of a and b per element; a on ties and with NaN.
	template <class L, class R>
	auto min(const ExprBaseTpl<L>& a, const ExprBaseTpl<R>& b)
	{
		return internal::BinaryOpTpl<ImgOps::min, L, R>(a.derived(), b.derived());
	}
	/// 1 where a > b, else 0; an 8-bit result.
	template <class L, class R>
	auto greater(const ExprBaseTpl<L>& a, const ExprBaseTpl<R>& b)
	{
		return internal::BinaryOpTpl<ImgOps::greater, L, R>(a.derived(), b.derived());
	}
}
