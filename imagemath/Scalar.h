#pragma once

#include <imagemath/ExprBase.h>

#include <velquari/GL/Program.h>
#include <velquari/Lib/PixelType.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <type_traits>
#include <typeindex>

namespace Velquari::ImageMath
{
	template <class T>
	class Scalar;

	namespace internal
	{
		/// GLSL side of a constant: one uniform ("uniform int" for int, "uniform float" for float and
		/// double) named prefix + "scalar" + type name + running number. A scalar whose value another
		/// scalar of the pass already registered adopts that name and declares nothing.
		template <class S>
		class ScalarGl : public GlExprInterface
		{
		public:
			ScalarGl() = default;
			ScalarGl(const ScalarGl&) = default;
			ScalarGl& operator=(const ScalarGl&) = default;

			std::string evalString(bool retag) const override
			{
				if (retag)
					tagAndAssignNamesHelper(*this, "");
				return name;
			}

			void tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const override
			{
				const TaggingIndex key{&self().value, std::nullopt};
				tag = prefix;
				const auto found = names.find(key);
				if (found == names.end())
				{
					declaresUniform = true;
					const int n = counters[std::type_index(typeid(S))]++;
					name = prefix + "scalar" + typeName() + std::to_string(n);
					names.emplace(key, &name);
				}
				else
				{
					name = *static_cast<const std::string*>(found->second);
					declaresUniform = false;
				}
			}

			void getUniformDefinitionList(std::string& out, const std::vector<int>&, const std::string&) const override
			{
				if (declaresUniform)
					out += "uniform " + std::string(std::is_same_v<typename S::ValueType, int> ? "int" : "float") + " " +
					       name + ";\n";
			}

			void getVariableDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}

			int setArguments(GL::Program& program, const std::vector<int>&, const std::string& prefix) const override
			{
				if (!declaresUniform)
					return 0;
				const std::string uniform = tag.empty() ? prefix + name : replaceAllCopy(name, tag, prefix);
				// A double scalar is declared float; the program's double setter sets float uniforms.
				program.setArgument(uniform, self().value);
				return 1;
			}

			std::vector<const GlExprInterface*> children() const override { return {}; }
			std::vector<GlExprInterface*> children() override { return {}; }

			/// The GLSL name; "uninitialized" until a naming pass.
			mutable std::string name = "uninitialized";
			/// The prefix of the last naming pass.
			mutable std::string tag;
			/// Whether this scalar declares and binds its uniform.
			mutable bool declaresUniform = false;

		private:
			const S& self() const { return static_cast<const S&>(*this); }
			static std::string typeName()
			{
				std::string n = std::is_same_v<typename S::ValueType, int>     ? "int"
				                : std::is_same_v<typename S::ValueType, float> ? "float"
				                                                                : "double";
				n.erase(std::remove_if(n.begin(), n.end(), [](unsigned char c) { return std::isspace(c); }), n.end());
				return n;
			}
		};
	}

	/// A constant leaf of int, float or double: one pixel of one channel, no image, evaluable anywhere.
	template <class T>
	class Scalar : public ExprBaseTpl<Scalar<T>>, public ExprInterface, public internal::ScalarGl<Scalar<T>>
	{
		static_assert(std::is_same_v<T, int> || std::is_same_v<T, float> || std::is_same_v<T, double>,
		              "scalars are int, float or double");

	public:
		using ValueType = T;
		static constexpr bool typed = false;

		explicit Scalar(T v) : value(v) {}
		/// Copies name, tag, uniform flag and value.
		Scalar(const Scalar&) = default;
		Scalar& operator=(const Scalar&) = default;

		ImageDescriptor imgDesc() const override { return ImageDescriptor(pixelTypeOf<T>(), 1, 1, 1, 1); }
		int numImages() const override { return 0; }
		int deviceStrategy() const override { return DeviceStrategy::CpuOrGl; }

		template <class U>
		Scalar convertToTyped() const
		{
			return *this;
		}
		double eval(const Element&) const { return double(value); }
		std::string shapeMismatch(const ImageDescriptor&, int) const { return {}; }
		int threadCapacity() const { return internal::kUnlimitedThreads; }

		T value;
	};
}
