#pragma once

#include <string>

namespace Velquari::ImageMath::ImgOps
{
	/// GLSL side of a one-operand functor: the text of the operation on the operand's text.
	class UnaryImgOpGl
	{
	public:
		virtual ~UnaryImgOpGl() = default;
		virtual std::string evalString(const std::string& a) const = 0;
	};

	/// GLSL side of a two-operand functor: the text of the operation on the operands' texts.
	class BinaryImgOpGl
	{
	public:
		virtual ~BinaryImgOpGl() = default;
		virtual std::string evalString(const std::string& a, const std::string& b) const = 0;
	};

	/// a + b.
	class add : public BinaryImgOpGl
	{
	public:
		double operator()(double a, double b) const { return a + b; }
		/// "(" a ")+(" b ")".
		std::string evalString(const std::string& a, const std::string& b) const override;
	};
}
