// Exit code 0 when the CPU that runs this can run code built for x86-64-v3 (AVX2, FMA, BMI2, ...).
int main()
{
	__builtin_cpu_init();
	return __builtin_cpu_supports("x86-64-v3") ? 0 : 1;
}
