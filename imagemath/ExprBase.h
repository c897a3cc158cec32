#pragma once

#include <velquari/ImageMath/ExprInterface.h>

#include <climits>
#include <cstddef>
#include <string>

namespace Velquari::ImageMath
{
	template <class T>
	class Scalar;

	namespace internal
	{
		template <class Op, class L, class R>
		class BinaryOpTpl;
		template <class E, class V>
		class StashTpl;
	}

	namespace ImgOps
	{
		class add;
		class mult;
		class greater;
		class min;
		class max;
	}

	/// One element of an evaluation: pixel (x, y, z), channel c, the linear element index i
	/// (channels interleaved, then x, then y, then z) and the OpenMP thread number of the evaluating
	/// thread, which picks its per-thread caches (taken once per slice, not per element).
	struct Element
	{
		int x = 0;
		int y = 0;
		int z = 0;
		int c = 0;
		std::size_t i = 0;
		int thread = 0;
	};

	/// The static face of every node: builders combine nodes through it and evaluations receive an
	/// expression as a const reference to it. It holds nothing and has no virtual operations.
	///
	/// Every node class `E` also provides, for the CPU evaluation and the rebinding:
	/// - `static constexpr bool typed`: whether the tree reads typed host images (after rebinding);
	/// - `template <class T> auto convertToTyped() const`: the same tree over typed host images, the
	///   source left unchanged (input leaves are read through their own pixel type);
	/// - `double eval(const Element&) const` on typed trees: the node's value at one element, in double;
	/// - `std::string shapeMismatch(const ImageDescriptor& output, int channels) const`: why the
	///   subtree cannot be evaluated per element of `output` with `channels` channels (empty when it can);
	/// - `int threadCapacity() const`: how many OpenMP threads the per-thread caches of the subtree serve.
	template <class Derived>
	class ExprBaseTpl
	{
	public:
		const Derived& derived() const { return static_cast<const Derived&>(*this); }
		Derived& derived() { return static_cast<Derived&>(*this); }

		/// this * k, with k a double scalar.
		auto operator*(double k) const
		{
			return internal::BinaryOpTpl<ImgOps::mult, Derived, Scalar<double>>(derived(), Scalar<double>(k));
		}
		/// this + k, with k a float scalar.
		auto operator+(float k) const
		{
			return internal::BinaryOpTpl<ImgOps::add, Derived, Scalar<float>>(derived(), Scalar<float>(k));
		}
		/// this + k, with k a double scalar.
		auto operator+(double k) const
		{
			return internal::BinaryOpTpl<ImgOps::add, Derived, Scalar<double>>(derived(), Scalar<double>(k));
		}
		/// 1 where this > k, else 0 (an 8-bit result), with k an int scalar: the condition over a mask leaf.
		auto operator>(int k) const
		{
			return internal::BinaryOpTpl<ImgOps::greater, Derived, Scalar<int>>(derived(), Scalar<int>(k));
		}
		/// min(max(this, lower), upper), with a double lower and an int upper bound.
		auto clamp(double lower, int upper) const
		{
			using Lower = internal::BinaryOpTpl<ImgOps::max, Derived, Scalar<double>>;
			return internal::BinaryOpTpl<ImgOps::min, Lower, Scalar<int>>(Lower(derived(), Scalar<double>(lower)),
			                                                              Scalar<int>(upper));
		}
		/// This expression with a variable that reads its per-pixel channel values, cached per thread.
		template <class V>
		auto stash(const ExprBaseTpl<V>& variable) const
		{
			return internal::StashTpl<Derived, V>(derived(), variable.derived());
		}

	protected:
		ExprBaseTpl() = default;
		ExprBaseTpl(const ExprBaseTpl&) = default;
		ExprBaseTpl& operator=(const ExprBaseTpl&) = default;
		~ExprBaseTpl() = default;
	};

	namespace internal
	{
		/// Thread capacity of a node without per-thread caches.
		constexpr int kUnlimitedThreads = INT_MAX;
	}
}
