/*
 * Wraps an expression node so that the device strategy it reports is capped, while the descriptor,
 * image count, element values, shape checks, thread capacity and GLSL children all come from the
 * wrapped node. The wrapper holds its operand by value. Its rebinding rebuilds the wrapper around
 * the rebound operand with the same cap. `capDeviceStrategy` is the builder that makes one from
 * any node.
 */
#pragma once

#include <imagemath/ExprBase.h>

#include <velquari/ImageMath/NodeBases.h>

#include <algorithm>
#include <string>

namespace Velquari::ImageMath
{
	namespace internal
	{
		/// An expression whose device strategy is capped at a given value; everything else (descriptor,
		/// image count, values, GLSL) is the wrapped expression's.
		template <class E>
		class DeviceStrategyWrapperTpl : public ExprBaseTpl<DeviceStrategyWrapperTpl<E>>,
		                                 public UnaryWrapperBase,
		                                 public DeviceStrategyWrapperGl
		{
		public:
			static constexpr bool typed = E::typed;

			DeviceStrategyWrapperTpl(const E& operand, int cap) : m_operand(operand), m_strategyCap(cap) {}
			DeviceStrategyWrapperTpl(const DeviceStrategyWrapperTpl&) = default;
			DeviceStrategyWrapperTpl& operator=(const DeviceStrategyWrapperTpl&) = delete;

			ImageDescriptor imgDesc() const override { return m_operand.imgDesc(); }
			int numImages() const override { return m_operand.numImages(); }
			// The cap can only lower the operand's strategy, never raise it: an operand at 0
			// (CpuOnly) stays 0 under cap 1, and the cap itself is reported only when the
			// operand's strategy is higher.
			int deviceStrategy() const override { return std::min(m_operand.deviceStrategy(), m_strategyCap); }
			GlExprInterface* operand() override { return &m_operand; }
			const GlExprInterface* operand() const override { return &m_operand; }

			int strategyCap() const { return m_strategyCap; }

			template <class U>
			auto convertToTyped() const
			{
				// The CPU path rebinds the whole tree, so the cap is carried over to keep the
				// rebound wrapper's strategy equal to this one's.
				auto operand = m_operand.template convertToTyped<U>();
				return DeviceStrategyWrapperTpl<decltype(operand)>(operand, m_strategyCap);
			}
			double eval(const Element& e) const { return m_operand.eval(e); }
			std::string shapeMismatch(const ImageDescriptor& output, int channels) const
			{
				return m_operand.shapeMismatch(output, channels);
			}
			int threadCapacity() const { return m_operand.threadCapacity(); }

		private:
			// A copy of the node passed in, so the wrapper does not refer back to the source tree.
			E m_operand;
			int m_strategyCap;
		};
	}

	/// `e` with its device strategy capped at `cap`.
	template <class E>
	auto capDeviceStrategy(const ExprBaseTpl<E>& e, int cap)
	{
		return internal::DeviceStrategyWrapperTpl<E>(e.derived(), cap);
	}
}
