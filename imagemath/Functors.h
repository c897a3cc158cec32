#pragma once

#include <velquari/ImageMath/ImgOps.h>

#include <cmath>
#include <string>

/// Operator functors: one object per operation serves the tree (as the node's `op`), the CPU
/// evaluation (`operator()` in double) and the GLSL text (`evalString`).
namespace Velquari::ImageMath::ImgOps
{
	namespace detail
	{
		inline std::string call(const char* function, std::size_t reserve, const std::string& a)
		{
			std::string text;
			text.reserve(a.size() + reserve);
			text.append(function).append("(").append(a).append(")");
			return text;
		}

		inline std::string infix(const char* op, const std::string& a, const std::string& b)
		{
			std::string text;
			text.reserve(a.size() + b.size() + 5);
			text.append("(").append(a).append(")").append(op).append("(").append(b).append(")");
			return text;
		}

		inline std::string twoArgumentCall(const char* function, const std::string& a, const std::string& b)
		{
			std::string text;
			text.reserve(a.size() + b.size() + 11);
			text.append(function).append("((").append(a).append("), (").append(b).append("))");
			return text;
		}
	}

	/// |a|; -0 and NaN pass unchanged ("abs(a)").
	class abs : public UnaryImgOpGl
	{
	public:
		double operator()(double a) const { return a < 0 ? -a : a; }
		std::string evalString(const std::string& a) const override { return detail::call("abs", 5, a); }
	};

	/// Natural logarithm ("log(a)").
	class log : public UnaryImgOpGl
	{
	public:
		double operator()(double a) const { return std::log(a); }
		std::string evalString(const std::string& a) const override { return detail::call("log", 5, a); }
	};

	/// Square root ("sqrt(a)").
	class sqrt : public UnaryImgOpGl
	{
	public:
		double operator()(double a) const { return std::sqrt(a); }
		std::string evalString(const std::string& a) const override { return detail::call("sqrt", 6, a); }
	};

	/// a * a ("(a)*(a)").
	class pow2 : public UnaryImgOpGl
	{
	public:
		double operator()(double a) const { return a * a; }
		std::string evalString(const std::string& a) const override
		{
			std::string text;
			text.reserve(5 + 2 * a.size());
			text.append("(").append(a).append(")*(").append(a).append(")");
			return text;
		}
	};

	/// a * b ("(a)*(b)").
	class mult : public BinaryImgOpGl
	{
	public:
		double operator()(double a, double b) const { return a * b; }
		std::string evalString(const std::string& a, const std::string& b) const override
		{
			return detail::infix("*", a, b);
		}
	};

	/// a / b ("(a)/(b)").
	class divide : public BinaryImgOpGl
	{
	public:
		double operator()(double a, double b) const { return a / b; }
		std::string evalString(const std::string& a, const std::string& b) const override
		{
			return detail::infix("/", a, b);
		}
	};

	/// The larger operand. NaN: max returns the left operand on ties and whenever a comparison
	/// involves NaN ("max((a), (b))").
	class max : public BinaryImgOpGl
	{
	public:
		double operator()(double a, double b) const { return a < b ? b : a; }
		std::string evalString(const std::string& a, const std::string& b) const override
		{
			return detail::twoArgumentCall("max", a, b);
		}
	};

	/// The smaller operand; like max, the left operand on ties and with NaN ("min((a), (b))").
	class min : public BinaryImgOpGl
	{
	public:
		double operator()(double a, double b) const { return b < a ? b : a; }
		std::string evalString(const std::string& a, const std::string& b) const override
		{
			return detail::twoArgumentCall("min", a, b);
		}
	};

	/// 1 where a > b, else 0 (NaN compares false) ("greaterThan((a), (b))"). Its node's result is 8-bit.
	class greater : public BinaryImgOpGl
	{
	public:
		double operator()(double a, double b) const { return a > b ? 1.0 : 0.0; }
		std::string evalString(const std::string& a, const std::string& b) const override
		{
			std::string text;
			text.reserve(a.size() + b.size() + 100);
			text.append("greaterThan((").append(a).append("), (").append(b).append("))");
			return text;
		}
	};
}
