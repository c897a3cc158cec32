#pragma once

#include <imagemath/ExprBase.h>
#include <imagemath/Scalar.h>

#include <velquari/Core/Log.h>
#include <velquari/ImageMath/NodeBases.h>
#include <velquari/Lib/Mask.h>

#include <Eigen/Core>
#include <fmt/format.h>
#include <omp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace Velquari::ImageMath
{
	/// A variable that reads the channel values its stash cached for the calling thread's pixel.
	template <class T>
	class StashVariable : public ExprBaseTpl<StashVariable<T>>, public ExprInterface, public internal::VariableGl
	{
		static_assert(std::is_same_v<T, double>, "stashes cache doubles");

	public:
		static constexpr bool typed = false;

		explicit StashVariable(int channels) : channels(channels) {}

		/// Double, no extent, `channels` channels.
		ImageDescriptor imgDesc() const override { return ImageDescriptor(PixelType::Double, 0, 0, 0, channels); }
		int numImages() const override { return 0; }
		int deviceStrategy() const override { return DeviceStrategy::CpuOrGl; }

		template <class U>
		StashVariable convertToTyped() const
		{
			return *this;
		}
		/// Channel `e.c` cached by the evaluating thread.
		double eval(const Element& e) const { return (*stashEntries())[std::size_t(e.thread)].values[e.c]; }
		std::string shapeMismatch(const ImageDescriptor&, int) const { return {}; }
		int threadCapacity() const { return internal::kUnlimitedThreads; }

		int channels;
	};

	namespace internal
	{
		/// An expression whose channel values are evaluated once per pixel and thread and kept in that
		/// thread's record, for `cachedVariable` (and the mask leaf) to read. One record per OpenMP thread
		/// as `omp_get_max_threads()` reported when the stash was built or copied; thread t uses record t only.
		template <class E, class V>
		class StashTpl : public ExprBaseTpl<StashTpl<E, V>>, public StashBase, public StashGl
		{
		public:
			static constexpr bool typed = E::typed;

			StashTpl(const E& expr, const V& variable)
			    : m_expr(expr), m_cachedVariable(variable), m_exprChannels(expr.imgDesc().channels),
			      m_variableChannels(variable.imgDesc().channels), m_entries(std::size_t(omp_get_max_threads()))
			{
				substituteStashVariables(&m_cachedVariable, m_entries);
			}
			/// Fresh, empty records of its own; the source's cached values are not copied.
			StashTpl(const StashTpl& other)
			    : m_expr(other.m_expr), m_cachedVariable(other.m_cachedVariable), m_exprChannels(other.m_exprChannels),
			      m_variableChannels(other.m_variableChannels), m_entries(std::size_t(omp_get_max_threads()))
			{
				substituteStashVariables(&m_cachedVariable, m_entries);
			}
			StashTpl& operator=(const StashTpl&) = delete;

			/// expr's descriptor with the variable's channel count.
			ImageDescriptor imgDesc() const override
			{
				ImageDescriptor d = m_expr.imgDesc();
				d.channels = m_cachedVariable.imgDesc().channels;
				return d;
			}
			int numImages() const override { return std::max(m_expr.numImages(), m_cachedVariable.numImages()); }
			int deviceStrategy() const override { return m_expr.deviceStrategy(); }
			const GlExprInterface* expr() const override { return &m_expr; }
			GlExprInterface* expr() override { return &m_expr; }
			const GlExprInterface* cachedVariable() const override { return &m_cachedVariable; }
			GlExprInterface* cachedVariable() override { return &m_cachedVariable; }

			const E& exprNode() const { return m_expr; }
			const std::vector<StashEntry<double>>& entries() const { return m_entries; }
			int exprChannels() const { return m_exprChannels; }

			template <class U>
			auto convertToTyped() const
			{
				auto expr = m_expr.template convertToTyped<U>();
				return StashTpl<decltype(expr), V>(expr, m_cachedVariable);
			}
			/// The channel values of the pixel of element `e`, linear pixel index `pixel`, for the evaluating
			/// thread: evaluated when the thread's record holds another pixel.
			const double* pixelValues(const Element& e, std::int64_t pixel) const
			{
				StashEntry<double>& entry = m_entries[std::size_t(e.thread)];
				if (entry.pixelIndex != pixel)
				{
					entry.pixelIndex = pixel;
					const std::size_t first = std::size_t(pixel) * std::size_t(m_exprChannels);
					for (int k = 0; k < m_exprChannels; ++k)
						entry.values[k] = m_expr.eval({e.x, e.y, e.z, k, first + std::size_t(k), e.thread});
				}
				return entry.values;
			}
			double eval(const Element& e) const
			{
				return m_cachedVariable.eval(e);
			}
			/// Refuses more channels than a record holds.
			std::string shapeMismatch(const ImageDescriptor& output, int) const
			{
				if (m_exprChannels > StashEntry<double>::capacity || m_exprChannels < 1)
					return fmt::format("a mask sees 1 to {} channels per pixel, the image has {}",
					                   StashEntry<double>::capacity, m_exprChannels);
				return m_expr.shapeMismatch(output, m_exprChannels);
			}
			int threadCapacity() const { return int(m_entries.size()); }

		private:
			E m_expr;
			V m_cachedVariable;
			int m_exprChannels;
			int m_variableChannels;
			mutable std::vector<StashEntry<double>> m_entries;
		};
	}

	/// The mask value (0 to 255) of the leaf image's `Mask` at each pixel, which the mask sees with the
	/// pixel's channel values through a stash over a copy of the leaf. The mask is shared: it lives as
	/// long as the image or any mask leaf holds it.
	template <class A>
	class MaskLeaf : public ExprBaseTpl<MaskLeaf<A>>, public internal::MaskLeafBase, public internal::MaskLeafGl
	{
		using Stash = internal::StashTpl<A, StashVariable<double>>;

	public:
		static constexpr bool typed = A::typed;

		/// Logs "No mask provided!" (error, empty category) for a null mask; the leaf is built either way.
		MaskLeaf(const A& leaf, std::shared_ptr<Mask> mask)
		    : channels(leaf.imgDesc().channels), descriptor(leaf.imgDesc()), m_mask(std::move(mask)),
		      m_intensityMask(exactIntensityMask(m_mask.get())), m_stash(leaf.stash(StashVariable<double>(channels)))
		{
			if (!m_mask)
				Log::write(Log::Error, "", "No mask provided!");
		}
		MaskLeaf(const MaskLeaf&) = default;
		MaskLeaf& operator=(const MaskLeaf&) = delete;

		/// The stash's descriptor with one channel.
		ImageDescriptor imgDesc() const override
		{
			ImageDescriptor d = m_stash.imgDesc();
			d.channels = 1;
			return d;
		}
		int numImages() const override { return m_stash.expr()->exprInterface().numImages(); }
		/// 0 when the mask has no GL form.
		int deviceStrategy() const override
		{
			if (m_mask && !m_mask->glMask())
				return DeviceStrategy::CpuOnly;
			return m_stash.deviceStrategy();
		}
		const std::shared_ptr<Mask>& mask() const override { return m_mask; }
		const internal::GlExprInterface* operand() const override { return m_stash.expr(); }
		internal::GlExprInterface* operand() override { return m_stash.expr(); }
		/// The stash (not the leaf inside it).
		std::vector<const internal::GlExprInterface*> children() const override { return {&m_stash}; }
		std::vector<internal::GlExprInterface*> children() override { return {&m_stash}; }

		const Stash& stashNode() const { return m_stash; }

		template <class U>
		auto convertToTyped() const
		{
			auto leaf = m_stash.exprNode().template convertToTyped<U>();
			return MaskLeaf<decltype(leaf)>(leaf, m_mask);
		}
		double eval(const Element& e) const
		{
			const std::size_t pixel = descriptor.index(e.x, e.y, e.z);
			if (m_intensityMask)
			{
				// An intensity mask looks at the first value of the query only, which is all the leaf
				// needs to give: no stash record, no query vector, no virtual call.
				const double first =
				    m_stash.exprNode().eval({e.x, e.y, e.z, 0, pixel * std::size_t(channels), e.thread});
				return double(m_intensityMask->sampleMaskValue(double(float(first))));
			}
			const double* values = m_stash.pixelValues(e, std::int64_t(pixel));
			Eigen::Vector4f query = Eigen::Vector4f::Zero();
			for (int k = 0; k < channels; ++k)
				query[k] = float(values[k]);
			return double(m_mask->maskValue(Eigen::Vector3i(e.x, e.y, e.z), query));
		}
		/// Needs a mask and at most four channels; the leaf is read at the output's pixels.
		std::string shapeMismatch(const ImageDescriptor& output, int) const
		{
			if (!m_mask)
				return "a mask leaf holds no mask";
			return m_stash.shapeMismatch(output, channels);
		}
		int threadCapacity() const { return m_stash.threadCapacity(); }

		/// The leaf image's channel count and descriptor.
		int channels;
		ImageDescriptor descriptor;

	private:
		/// `mask` as an `IntensityMask` when it is exactly one (a subclass may query otherwise), else null.
		static const IntensityMask* exactIntensityMask(const Mask* mask)
		{
			if (mask && typeid(*mask) == typeid(IntensityMask))
				return static_cast<const IntensityMask*>(mask);
			return nullptr;
		}

		std::shared_ptr<Mask> m_mask;
		const IntensityMask* m_intensityMask;
		Stash m_stash;
	};

	namespace internal
	{
		/// The value where the condition holds (is non-zero), the fill elsewhere; only the chosen branch
		/// is evaluated.
		template <class C, class V, class F>
		class SelectTpl : public ExprBaseTpl<SelectTpl<C, V, F>>, public SelectBase, public SelectGl
		{
		public:
			static constexpr bool typed = C::typed || V::typed;

			SelectTpl(const C& condition, const V& value, const F& fill)
			    : m_condition(condition), m_value(value), m_fill(fill), m_descriptor(combined())
			{
			}
			SelectTpl(const SelectTpl&) = default;
			SelectTpl& operator=(const SelectTpl&) = delete;

			ImageDescriptor imgDesc() const override { return m_descriptor; }
			int numImages() const override
			{
				return std::max({m_condition.numImages(), m_value.numImages(), m_fill.numImages()});
			}
			int deviceStrategy() const override
			{
				return std::min({m_condition.deviceStrategy(), m_value.deviceStrategy(), m_fill.deviceStrategy()});
			}
			const GlExprInterface* lhs() const override { return &m_value; }
			GlExprInterface* lhs() override { return &m_value; }
			const GlExprInterface* rhs() const override { return &m_fill; }
			GlExprInterface* rhs() override { return &m_fill; }
			const GlExprInterface* condition() const override { return &m_condition; }
			GlExprInterface* condition() override { return &m_condition; }

			/// The value subtree is rebound first, then the condition; the fill is copied.
			template <class U>
			auto convertToTyped() const
			{
				auto value = m_value.template convertToTyped<U>();
				auto condition = m_condition.template convertToTyped<U>();
				return SelectTpl<decltype(condition), decltype(value), F>(condition, value, m_fill);
			}
			double eval(const Element& e) const { return m_condition.eval(e) != 0.0 ? m_value.eval(e) : m_fill.eval(e); }
			std::string shapeMismatch(const ImageDescriptor& output, int channels) const
			{
				std::string why = m_value.shapeMismatch(output, channels);
				if (why.empty())
					why = m_condition.shapeMismatch(output, channels);
				return why.empty() ? m_fill.shapeMismatch(output, channels) : why;
			}
			int threadCapacity() const
			{
				return std::min({m_condition.threadCapacity(), m_value.threadCapacity(), m_fill.threadCapacity()});
			}

		private:
			ImageDescriptor combined() const
			{
				const ImageDescriptor v = m_value.imgDesc();
				const ImageDescriptor f = m_fill.imgDesc();
				ImageDescriptor c = m_condition.imgDesc();
				c.channels = std::max(v.channels, f.channels);
				return combineImageDescriptors({v, f, c}, false);
			}

			C m_condition;
			V m_value;
			F m_fill;
			ImageDescriptor m_descriptor;
		};
	}

	/// select(condition, value, fill): `value` where `condition` holds, else `fill`.
	template <class C, class V, class F>
	auto select(const ExprBaseTpl<C>& condition, const ExprBaseTpl<V>& value, const ExprBaseTpl<F>& fill)
	{
		return internal::SelectTpl<C, V, F>(condition.derived(), value.derived(), fill.derived());
	}
}
