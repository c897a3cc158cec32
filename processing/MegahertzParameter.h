#pragma once

#include <velquari/Core/Parameter.h>

#include <optional>
#include <string>

namespace Velquari::US
{
	/// An optional frequency set in MHz ("suffix" MHz, "min" and "max" in MHz), which also takes
	/// values in Hz: a value whose magnitude lies above the MHz maximum is hertz. `configure`
	/// keeps such a stored value in MHz (a configuration saved with hertz reads as the same
	/// frequency), and a value set in code in hertz is used as hertz.
	class MegahertzParameter : public Parameter<std::optional<double>>
	{
	public:
		/// Registered with `owner`, empty, written without a default; `minimum` and `maximum` in MHz.
		MegahertzParameter(std::string name, double minimum, double maximum, ParameterOwner* owner);
		using Parameter<std::optional<double>>::operator=;

		/// The value in Hz; empty when not set.
		std::optional<double> hertz() const;

		/// Reads the value like `Parameter`, hertz converted to MHz.
		void configure(const Properties* p) override;
		/// The text of the value in MHz for a stored number in hertz; any other text as it is.
		std::string keptText(const std::string& text) const override;

	private:
		bool isHertz(double value) const;

		double m_maximum;
	};
}
