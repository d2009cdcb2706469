/*
 * Computes the forward and inverse real FFT of any length n >= 2 by factoring n and running one
 * butterfly pass per factor. Creating an object factors n and tabulates the twiddles once, so a
 * transform only reads the factor list and the table. The forward transform walks the factors from
 * last to first and the inverse from first to last, undoing the passes in reverse order. The data
 * moves between the caller's array and the scratch at the start of trig_cache; the two drivers
 * track which one holds it and copy back at the end if needed.
 */
#include "ysp/core/fft/drft.h"

#include "ysp/core/debug.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

/* The passes keep the classic real periodic transform's column-major array
 * shapes and 1-based subscripts, through the small views below, so each one
 * reads as the usual radix butterfly. Everything runs in single precision,
 * twiddles and per-pass constants included. */

namespace {

/* 2 pi rounded to a float: the twiddles are defined from this value. */
constexpr float kTwoPi = 6.2831855f;
// The longest list an int n can need is 21 entries: 3^19 still fits in 31 bits and gives 19
// factors, which follow the two leading slots for n and the count.
constexpr int kFactorSlots = 32;

// The third extent is left out because it does not enter the address, and nothing checks the
// subscripts. With d1 = 3 and d2 = 2, element (2, 1, 2) is p[1 + 3 * (0 + 2 * 1)] = p[7].
struct View3 {
    float *p;
    int d1, d2;
    float &operator()(int i, int j, int k) const { return p[(i - 1) + d1 * ((j - 1) + d2 * (k - 1))]; }
};

// Treats a whole ido by l1 block as one column, so the general passes can combine complete blocks
// in a single loop over ik. Column j with d1 = ido * l1 covers the same floats as (.., .., j) of a
// View3 with extents ido and l1.
struct View2 {
    float *p;
    int d1;
    float &operator()(int i, int j) const { return p[(i - 1) + d1 * (j - 1)]; }
};

// The pair belonging to i = 3 is (1) = cosine and (2) = sine, which is why the passes read i - 2
// and i - 1.
struct Table {
    const float *p;
    float operator()(int i) const { return p[i - 1]; }
};

// Forward radix-2 pass from CC(ido, l1, 2) to CH(ido, 2, l1). An input column holds a lone value
// at i = 1, then (real, imaginary) pairs at (i - 1, i) for i = 3, 5, ..., and for even ido another
// lone value at i = ido. cc and ch must be different buffers, since outputs land where inputs are
// still to be read.
void dradf2(int ido, int l1, float *cc, float *ch, const float *wa1)
{
    const View3 CC{cc, ido, l1}, CH{ch, ido, 2};
    const Table W1{wa1};
    for (int k = 1; k <= l1; ++k) {
        // The i = 1 entries have twiddle 1, so a sum and a difference suffice. With ido = 1 these
        // two writes are the full result: 5 and 3 give 8 and 2.
        CH(1, 1, k) = CC(1, k, 1) + CC(1, k, 2);
        CH(ido, 2, k) = CC(1, k, 1) - CC(1, k, 2);
    }
    if (ido < 2)
        return;
    if (ido > 2) {
        for (int k = 1; k <= l1; ++k)
            for (int i = 3; i <= ido; i += 2) {
                // ic mirrors i, because the second output is stored conjugated and in reverse
                // order. With ido = 5, i = 3 and 5 give ic = 4 and 2, so column 2 gets pairs at
                // (3, 4) and (1, 2) and keeps the difference written above at 5.
                const int ic = ido + 2 - i;
                // Multiplies by cos - i sin, the conjugate of the stored twiddle, which gives the
                // forward sign. dradb2 multiplies by cos + i sin instead.
                const float tr2 = W1(i - 2) * CC(i - 1, k, 2) + W1(i - 1) * CC(i, k, 2);
                const float ti2 = W1(i - 2) * CC(i, k, 2) - W1(i - 1) * CC(i - 1, k, 2);
                CH(i, 1, k) = CC(i, k, 1) + ti2;
                CH(ic, 2, k) = ti2 - CC(i, k, 1);
                CH(i - 1, 1, k) = CC(i - 1, k, 1) + tr2;
                CH(ic - 1, 2, k) = CC(i - 1, k, 1) - tr2;
            }
        // For odd ido the pairs reach i = ido and nothing is left. For even ido they stop at ido -
        // 1, and the middle entry at ido still needs the loop below.
        if (ido % 2)
            return;
    }
    for (int k = 1; k <= l1; ++k) {
        // The middle entry's twiddle is a quarter turn, which sends the second input to the
        // imaginary part with a minus sign, so no table entry is needed. ido = 2 has no pairs and
        // comes here directly.
        CH(1, 2, k) = -CC(ido, k, 2);
        CH(ido, 1, k) = CC(ido, k, 1);
    }
}

// Input blocks 2, 3 and 4 are rotated by wa1, wa2 and wa3 and then combined. Outputs 1 and 3 are
// stored forwards, 2 and 4 mirrored through ic as in dradf2.
void dradf4(int ido, int l1, float *cc, float *ch, const float *wa1, const float *wa2, const float *wa3)
{
    constexpr float hsqt2 = 0.70710677f;
    const View3 CC{cc, ido, l1}, CH{ch, ido, 4};
    const Table W1{wa1}, W2{wa2}, W3{wa3};
    for (int k = 1; k <= l1; ++k) {
        // Four-point transform without twiddles. Inputs 1, 2, 3, 4 with ido = 1 give 10, -2, 2,
        // -2, which is X[0], Re X[1], Im X[1], X[2].
        const float tr1 = CC(1, k, 2) + CC(1, k, 4);
        const float tr2 = CC(1, k, 1) + CC(1, k, 3);
        CH(1, 1, k) = tr1 + tr2;
        CH(ido, 4, k) = tr2 - tr1;
        CH(ido, 2, k) = CC(1, k, 1) - CC(1, k, 3);
        CH(1, 3, k) = CC(1, k, 4) - CC(1, k, 2);
    }
    if (ido < 2)
        return;
    if (ido > 2) {
        for (int k = 1; k <= l1; ++k)
            for (int i = 3; i <= ido; i += 2) {
                const int ic = ido + 2 - i;
                const float cr2 = W1(i - 2) * CC(i - 1, k, 2) + W1(i - 1) * CC(i, k, 2);
                const float ci2 = W1(i - 2) * CC(i, k, 2) - W1(i - 1) * CC(i - 1, k, 2);
                const float cr3 = W2(i - 2) * CC(i - 1, k, 3) + W2(i - 1) * CC(i, k, 3);
                const float ci3 = W2(i - 2) * CC(i, k, 3) - W2(i - 1) * CC(i - 1, k, 3);
                const float cr4 = W3(i - 2) * CC(i - 1, k, 4) + W3(i - 1) * CC(i, k, 4);
                const float ci4 = W3(i - 2) * CC(i, k, 4) - W3(i - 1) * CC(i - 1, k, 4);
                // The rotated points now go through the same four-point butterfly in complex form.
                // The factor -i of the odd outputs shows as ti4 entering real parts and tr4
                // entering imaginary ones.
                const float tr1 = cr2 + cr4, tr4 = cr4 - cr2;
                const float ti1 = ci2 + ci4, ti4 = ci2 - ci4;
                const float ti2 = CC(i, k, 1) + ci3, ti3 = CC(i, k, 1) - ci3;
                const float tr2 = CC(i - 1, k, 1) + cr3, tr3 = CC(i - 1, k, 1) - cr3;
                CH(i - 1, 1, k) = tr1 + tr2;
                CH(ic - 1, 4, k) = tr2 - tr1;
                CH(i, 1, k) = ti1 + ti2;
                CH(ic, 4, k) = ti1 - ti2;
                CH(i - 1, 3, k) = ti4 + tr3;
                CH(ic - 1, 2, k) = tr3 - ti4;
                CH(i, 3, k) = tr4 + ti3;
                CH(ic, 2, k) = tr4 - ti3;
            }
        if (ido % 2)
            return;
    }
    for (int k = 1; k <= l1; ++k) {
        // At the middle entry the three twiddles are 45, 90 and 135 degrees. The table leaves them
        // out, because init_twiddles stops at (ido-1)/2; hsqt2 = 1/sqrt(2) and sign changes do the
        // work.
        const float ti1 = -hsqt2 * (CC(ido, k, 2) + CC(ido, k, 4));
        const float tr1 = hsqt2 * (CC(ido, k, 2) - CC(ido, k, 4));
        CH(ido, 1, k) = tr1 + CC(ido, k, 1);
        CH(ido, 3, k) = CC(ido, k, 1) - tr1;
        CH(1, 2, k) = ti1 - CC(ido, k, 3);
        CH(1, 4, k) = ti1 + CC(ido, k, 3);
    }
}

/* Rotations by 2 pi/ip: the general passes step the cosine and sine of
 * l * 2 pi/ip and j * l * 2 pi/ip by repeated multiplication. */
struct Rotor {
    float c, s;
    // Adds the angle whose cosine and sine are dc and ds. The new cosine waits in ch because the
    // sine still needs the old one.
    void step(float dc, float ds)
    {
        const float ch = dc * c - ds * s;
        s = dc * s + ds * c;
        c = ch;
    }
};

/* Odd radix ip. The input is in cc (c1, c2 view it) when ido > 1 but in ch
 * (ch2) when ido = 1; the result always ends in cc. */
void dradfg(int ido, int ip, int l1, int idl1, float *cc, float *c1, float *c2, float *ch, float *ch2,
            const float *wa)
{
    // cc, c1 and c2 are one buffer seen in three shapes, and ch and ch2 are the other, so a write
    // through C2 shows up in C1 and CC. ido is odd here, so there is no middle entry to treat.
    const View3 CH{ch, ido, l1}, CC{cc, ido, ip}, C1{c1, ido, l1};
    const View2 C2{c2, idl1}, CH2{ch2, idl1};
    const Table WA{wa};
    const float arg = kTwoPi / (float)ip;
    const float dcp = cosf(arg), dsp = sinf(arg);
    // Blocks are handled in pairs j and jc = ip + 2 - j, so j only runs to ipph. For ip = 5, ipph
    // is 3 and the pairs are (2, 5) and (3, 4).
    const int ipph = (ip + 1) / 2, ipp2 = ip + 2, idp2 = ido + 2;

    // With ido = 1 no twiddles apply, so only the first block crosses over here; the sum and
    // difference loop after this branch fills the other blocks from ch.
    if (ido == 1) {
        for (int ik = 1; ik <= idl1; ++ik)
            C2(ik, 1) = CH2(ik, 1);
    } else {
        for (int ik = 1; ik <= idl1; ++ik)
            CH2(ik, 1) = C2(ik, 1);
        for (int j = 2; j <= ip; ++j)
            for (int k = 1; k <= l1; ++k)
                CH(1, k, j) = C1(1, k, j);
        // Each j has its own stretch of ido floats in the table, so is starts one ido low and
        // advances at the top of the loop. For ido = 5 and j = 3, is = 5 and the first pair is
        // WA(6), WA(7).
        int is = -ido;
        for (int j = 2; j <= ip; ++j) {
            is += ido;
            for (int k = 1; k <= l1; ++k) {
                int idij = is;
                for (int i = 3; i <= ido; i += 2) {
                    idij += 2;
                    CH(i - 1, k, j) = WA(idij - 1) * C1(i - 1, k, j) + WA(idij) * C1(i, k, j);
                    CH(i, k, j) = WA(idij - 1) * C1(i, k, j) - WA(idij) * C1(i - 1, k, j);
                }
            }
        }
        for (int j = 2; j <= ipph; ++j) {
            const int jc = ipp2 - j;
            for (int k = 1; k <= l1; ++k)
                for (int i = 3; i <= ido; i += 2) {
                    // Block j takes the sum of the two rotated inputs and block jc their
                    // difference already multiplied by -i, so the rotation loop below needs only
                    // real factors.
                    C1(i - 1, k, j) = CH(i - 1, k, j) + CH(i - 1, k, jc);
                    C1(i - 1, k, jc) = CH(i, k, j) - CH(i, k, jc);
                    C1(i, k, j) = CH(i, k, j) + CH(i, k, jc);
                    C1(i, k, jc) = CH(i - 1, k, jc) - CH(i - 1, k, j);
                }
        }
    }
    for (int j = 2; j <= ipph; ++j) {
        const int jc = ipp2 - j;
        for (int k = 1; k <= l1; ++k) {
            C1(1, k, j) = CH(1, k, j) + CH(1, k, jc);
            C1(1, k, jc) = CH(1, k, jc) - CH(1, k, j);
        }
    }

    // Block l gathers the cosine terms of the sums and lc the sine terms of the differences. a1
    // holds the angle (l-1) 2 pi/ip and a2 its multiples by j-1. For ip = 5 and l = 3, a1 is 144
    // degrees and a2 reaches 288 at j = 3.
    Rotor a1{1.0f, 0.0f};
    for (int l = 2; l <= ipph; ++l) {
        const int lc = ipp2 - l;
        a1.step(dcp, dsp);
        for (int ik = 1; ik <= idl1; ++ik) {
            // Column ip is the partner of column 2, so these two lines start both sums with the j
            // = 2 term.
            CH2(ik, l) = C2(ik, 1) + a1.c * C2(ik, 2);
            CH2(ik, lc) = a1.s * C2(ik, ip);
        }
        Rotor a2 = a1;
        for (int j = 3; j <= ipph; ++j) {
            const int jc = ipp2 - j;
            a2.step(a1.c, a1.s);
            for (int ik = 1; ik <= idl1; ++ik) {
                CH2(ik, l) = CH2(ik, l) + a2.c * C2(ik, j);
                CH2(ik, lc) = CH2(ik, lc) + a2.s * C2(ik, jc);
            }
        }
    }
    // The zero-frequency output needs no rotation: column 1 already holds the first block, and the
    // pair sums are added to it.
    for (int j = 2; j <= ipph; ++j)
        for (int ik = 1; ik <= idl1; ++ik)
            CH2(ik, 1) = CH2(ik, 1) + C2(ik, j);

    // The results now move back to cc in half-complex order; its old contents are no longer
    // needed, since everything has been gathered in ch.
    for (int k = 1; k <= l1; ++k)
        for (int i = 1; i <= ido; ++i)
            CC(i, 1, k) = CH(i, k, 1);
    for (int j = 2; j <= ipph; ++j) {
        const int jc = ipp2 - j, j2 = j + j;
        for (int k = 1; k <= l1; ++k) {
            // The real part closes column 2j-2 and the imaginary part opens column 2j-1. For ido =
            // 1 and ip = 3 a group then reads X[0], Re X[1], Im X[1].
            CC(ido, j2 - 2, k) = CH(1, k, j);
            CC(1, j2 - 1, k) = CH(1, k, jc);
        }
    }
    if (ido == 1)
        return;
    for (int j = 2; j <= ipph; ++j) {
        const int jc = ipp2 - j, j2 = j + j;
        for (int k = 1; k <= l1; ++k)
            for (int i = 3; i <= ido; i += 2) {
                const int ic = idp2 - i;
                // The sum is one output and the difference its partner, which goes to column 2j-2
                // conjugated and in reverse order through ic.
                CC(i - 1, j2 - 1, k) = CH(i - 1, k, j) + CH(i - 1, k, jc);
                CC(ic - 1, j2 - 2, k) = CH(i - 1, k, j) - CH(i - 1, k, jc);
                CC(i, j2 - 1, k) = CH(i, k, j) + CH(i, k, jc);
                CC(ic, j2 - 2, k) = CH(i, k, jc) - CH(i, k, j);
            }
    }
}

// Undoes dradf2 up to a factor of 2, doing the butterfly first and the rotation afterwards. With
// ido = 1, 8 and 2 give 10 and 6, twice the 5 and 3 that the forward pass would have started from.
void dradb2(int ido, int l1, float *cc, float *ch, const float *wa1)
{
    const View3 CC{cc, ido, 2}, CH{ch, ido, l1};
    const Table W1{wa1};
    for (int k = 1; k <= l1; ++k) {
        CH(1, k, 1) = CC(1, 1, k) + CC(ido, 2, k);
        CH(1, k, 2) = CC(1, 1, k) - CC(ido, 2, k);
    }
    if (ido < 2)
        return;
    if (ido > 2) {
        for (int k = 1; k <= l1; ++k)
            for (int i = 3; i <= ido; i += 2) {
                const int ic = ido + 2 - i;
                CH(i - 1, k, 1) = CC(i - 1, 1, k) + CC(ic - 1, 2, k);
                const float tr2 = CC(i - 1, 1, k) - CC(ic - 1, 2, k);
                CH(i, k, 1) = CC(i, 1, k) - CC(ic, 2, k);
                const float ti2 = CC(i, 1, k) + CC(ic, 2, k);
                CH(i - 1, k, 2) = W1(i - 2) * tr2 - W1(i - 1) * ti2;
                CH(i, k, 2) = W1(i - 2) * ti2 + W1(i - 1) * tr2;
            }
        if (ido % 2)
            return;
    }
    // Elsewhere the factor of 2 comes from adding two outputs of the forward pass; the middle
    // entry was stored as single values, so it is doubled to match.
    for (int k = 1; k <= l1; ++k) {
        CH(ido, k, 1) = CC(ido, 1, k) + CC(ido, 1, k);
        CH(ido, k, 2) = -(CC(1, 2, k) + CC(1, 2, k));
    }
}

// Inverse radix-3 pass; the forward side sends a factor of 3 through dradfg instead. taur and taui
// are the cosine and sine of 120 degrees. No step exists for an even ido, because factorize puts
// the even radices first and so leaves an odd product for ido.
void dradb3(int ido, int l1, float *cc, float *ch, const float *wa1, const float *wa2)
{
    constexpr float taur = -0.5f, taui = 0.8660254f;
    const View3 CC{cc, ido, 3}, CH{ch, ido, l1};
    const Table W1{wa1}, W2{wa2};
    for (int k = 1; k <= l1; ++k) {
        // Only one bin of each conjugate pair is stored, so its parts are doubled to count the
        // other. For 6, -1.5, 0.866, the transform of 1, 2, 3, tr2 = -3, cr2 = 7.5 and ci3 = 1.5,
        // giving 3, 6, 9.
        const float tr2 = CC(ido, 2, k) + CC(ido, 2, k);
        const float cr2 = CC(1, 1, k) + taur * tr2;
        CH(1, k, 1) = CC(1, 1, k) + tr2;
        const float ci3 = taui * (CC(1, 3, k) + CC(1, 3, k));
        CH(1, k, 2) = cr2 - ci3;
        CH(1, k, 3) = cr2 + ci3;
    }
    if (ido == 1)
        return;
    for (int k = 1; k <= l1; ++k)
        for (int i = 3; i <= ido; i += 2) {
            const int ic = ido + 2 - i;
            const float tr2 = CC(i - 1, 3, k) + CC(ic - 1, 2, k);
            const float cr2 = CC(i - 1, 1, k) + taur * tr2;
            CH(i - 1, k, 1) = CC(i - 1, 1, k) + tr2;
            const float ti2 = CC(i, 3, k) - CC(ic, 2, k);
            const float ci2 = CC(i, 1, k) + taur * ti2;
            CH(i, k, 1) = CC(i, 1, k) + ti2;
            const float cr3 = taui * (CC(i - 1, 3, k) - CC(ic - 1, 2, k));
            const float ci3 = taui * (CC(i, 3, k) + CC(ic, 2, k));
            const float dr2 = cr2 - ci3, dr3 = cr2 + ci3;
            const float di2 = ci2 + cr3, di3 = ci2 - cr3;
            CH(i - 1, k, 2) = W1(i - 2) * dr2 - W1(i - 1) * di2;
            CH(i, k, 2) = W1(i - 2) * di2 + W1(i - 1) * dr2;
            CH(i - 1, k, 3) = W2(i - 2) * dr3 - W2(i - 1) * di3;
            CH(i, k, 3) = W2(i - 2) * di3 + W2(i - 1) * dr3;
        }
}

// Undoes dradf4 with a gain of 4. For ido = 1 the packed values 10, -2, 2, -2 give tr1 = 12, tr2 =
// 8, tr3 = -4, tr4 = 4, and so 4, 8, 12, 16.
void dradb4(int ido, int l1, float *cc, float *ch, const float *wa1, const float *wa2, const float *wa3)
{
    constexpr float sqrt2 = 1.4142135f;
    const View3 CC{cc, ido, 4}, CH{ch, ido, l1};
    const Table W1{wa1}, W2{wa2}, W3{wa3};
    for (int k = 1; k <= l1; ++k) {
        const float tr1 = CC(1, 1, k) - CC(ido, 4, k);
        const float tr2 = CC(1, 1, k) + CC(ido, 4, k);
        const float tr3 = CC(ido, 2, k) + CC(ido, 2, k);
        const float tr4 = CC(1, 3, k) + CC(1, 3, k);
        CH(1, k, 1) = tr2 + tr3;
        CH(1, k, 2) = tr1 - tr4;
        CH(1, k, 3) = tr2 - tr3;
        CH(1, k, 4) = tr1 + tr4;
    }
    if (ido < 2)
        return;
    if (ido > 2) {
        for (int k = 1; k <= l1; ++k)
            for (int i = 3; i <= ido; i += 2) {
                const int ic = ido + 2 - i;
                const float ti1 = CC(i, 1, k) + CC(ic, 4, k);
                const float ti2 = CC(i, 1, k) - CC(ic, 4, k);
                const float ti3 = CC(i, 3, k) - CC(ic, 2, k);
                const float tr4 = CC(i, 3, k) + CC(ic, 2, k);
                const float tr1 = CC(i - 1, 1, k) - CC(ic - 1, 4, k);
                const float tr2 = CC(i - 1, 1, k) + CC(ic - 1, 4, k);
                const float ti4 = CC(i - 1, 3, k) - CC(ic - 1, 2, k);
                const float tr3 = CC(i - 1, 3, k) + CC(ic - 1, 2, k);
                CH(i - 1, k, 1) = tr2 + tr3;
                const float cr3 = tr2 - tr3;
                CH(i, k, 1) = ti2 + ti3;
                const float ci3 = ti2 - ti3;
                const float cr2 = tr1 - tr4, cr4 = tr1 + tr4;
                const float ci2 = ti1 + ti4, ci4 = ti1 - ti4;
                CH(i - 1, k, 2) = W1(i - 2) * cr2 - W1(i - 1) * ci2;
                CH(i, k, 2) = W1(i - 2) * ci2 + W1(i - 1) * cr2;
                CH(i - 1, k, 3) = W2(i - 2) * cr3 - W2(i - 1) * ci3;
                CH(i, k, 3) = W2(i - 2) * ci3 + W2(i - 1) * cr3;
                CH(i - 1, k, 4) = W3(i - 2) * cr4 - W3(i - 1) * ci4;
                CH(i, k, 4) = W3(i - 2) * ci4 + W3(i - 1) * cr4;
            }
        if (ido % 2)
            return;
    }
    // Middle entry of an even ido. sqrt2 is the 1/sqrt(2) of the 45 and 135 degree twiddles times
    // the doubling that the other two outputs get as tr2 + tr2 and ti2 + ti2.
    for (int k = 1; k <= l1; ++k) {
        const float ti1 = CC(1, 2, k) + CC(1, 4, k);
        const float ti2 = CC(1, 4, k) - CC(1, 2, k);
        const float tr1 = CC(ido, 1, k) - CC(ido, 3, k);
        const float tr2 = CC(ido, 1, k) + CC(ido, 3, k);
        CH(ido, k, 1) = tr2 + tr2;
        CH(ido, k, 2) = sqrt2 * (tr1 - ti1);
        CH(ido, k, 3) = ti2 + ti2;
        CH(ido, k, 4) = -sqrt2 * (tr1 + ti1);
    }
}

/* Odd radix ip >= 5. The input is in cc; the result ends in cc (c1, c2)
 * when ido > 1 but in ch when ido = 1. */
void dradbg(int ido, int ip, int l1, int idl1, float *cc, float *c1, float *c2, float *ch, float *ch2,
            const float *wa)
{
    // The buffers alias as in dradfg, and the steps run the other way: unpack from cc to ch,
    // rotate into cc, combine into ch, and for ido > 1 apply the twiddles back into cc. That last
    // step decides where the result ends.
    const View3 CH{ch, ido, l1}, CC{cc, ido, ip}, C1{c1, ido, l1};
    const View2 C2{c2, idl1}, CH2{ch2, idl1};
    const Table WA{wa};
    const float arg = kTwoPi / (float)ip;
    const float dcp = cosf(arg), dsp = sinf(arg);
    const int ipph = (ip + 1) / 2, ipp2 = ip + 2, idp2 = ido + 2;

    for (int k = 1; k <= l1; ++k)
        for (int i = 1; i <= ido; ++i)
            CH(i, k, 1) = CC(i, 1, k);
    for (int j = 2; j <= ipph; ++j) {
        const int jc = ipp2 - j, j2 = j + j;
        for (int k = 1; k <= l1; ++k) {
            // Doubled for the conjugate half that the packed form omits, as in dradb3.
            CH(1, k, j) = CC(ido, j2 - 2, k) + CC(ido, j2 - 2, k);
            CH(1, k, jc) = CC(1, j2 - 1, k) + CC(1, j2 - 1, k);
        }
    }
    if (ido != 1)
        for (int j = 2; j <= ipph; ++j) {
            const int jc = ipp2 - j, j2 = j + j;
            for (int k = 1; k <= l1; ++k)
                for (int i = 3; i <= ido; i += 2) {
                    const int ic = idp2 - i;
                    CH(i - 1, k, j) = CC(i - 1, j2 - 1, k) + CC(ic - 1, j2 - 2, k);
                    CH(i - 1, k, jc) = CC(i - 1, j2 - 1, k) - CC(ic - 1, j2 - 2, k);
                    CH(i, k, j) = CC(i, j2 - 1, k) - CC(ic, j2 - 2, k);
                    CH(i, k, jc) = CC(i, j2 - 1, k) + CC(ic, j2 - 2, k);
                }
        }

    Rotor a1{1.0f, 0.0f};
    for (int l = 2; l <= ipph; ++l) {
        const int lc = ipp2 - l;
        a1.step(dcp, dsp);
        for (int ik = 1; ik <= idl1; ++ik) {
            // cc can be overwritten because its contents were fully unpacked into ch. The columns
            // of CH2 must stay intact until the loop over l ends, since each l reads them again.
            C2(ik, l) = CH2(ik, 1) + a1.c * CH2(ik, 2);
            C2(ik, lc) = a1.s * CH2(ik, ip);
        }
        Rotor a2 = a1;
        for (int j = 3; j <= ipph; ++j) {
            const int jc = ipp2 - j;
            a2.step(a1.c, a1.s);
            for (int ik = 1; ik <= idl1; ++ik) {
                C2(ik, l) = C2(ik, l) + a2.c * CH2(ik, j);
                C2(ik, lc) = C2(ik, lc) + a2.s * CH2(ik, jc);
            }
        }
    }
    for (int j = 2; j <= ipph; ++j)
        for (int ik = 1; ik <= idl1; ++ik)
            CH2(ik, 1) = CH2(ik, 1) + CH2(ik, j);
    for (int j = 2; j <= ipph; ++j) {
        const int jc = ipp2 - j;
        for (int k = 1; k <= l1; ++k) {
            // Block jc holds the sine part still to be multiplied by i, so it enters the two
            // outputs of the pair with opposite signs.
            CH(1, k, j) = C1(1, k, j) - C1(1, k, jc);
            CH(1, k, jc) = C1(1, k, j) + C1(1, k, jc);
        }
    }
    if (ido == 1)
        return;
    for (int j = 2; j <= ipph; ++j) {
        const int jc = ipp2 - j;
        for (int k = 1; k <= l1; ++k)
            for (int i = 3; i <= ido; i += 2) {
                CH(i - 1, k, j) = C1(i - 1, k, j) - C1(i, k, jc);
                CH(i - 1, k, jc) = C1(i - 1, k, j) + C1(i, k, jc);
                CH(i, k, j) = C1(i, k, j) + C1(i - 1, k, jc);
                CH(i, k, jc) = C1(i, k, j) - C1(i - 1, k, jc);
            }
    }

    // Block 1 and the i = 1 entries have twiddle 1 and are only copied; the loop after them
    // rotates the rest while copying.
    for (int ik = 1; ik <= idl1; ++ik)
        C2(ik, 1) = CH2(ik, 1);
    for (int j = 2; j <= ip; ++j)
        for (int k = 1; k <= l1; ++k)
            C1(1, k, j) = CH(1, k, j);
    int is = -ido;
    for (int j = 2; j <= ip; ++j) {
        is += ido;
        for (int k = 1; k <= l1; ++k) {
            int idij = is;
            for (int i = 3; i <= ido; i += 2) {
                idij += 2;
                C1(i - 1, k, j) = WA(idij - 1) * CH(i - 1, k, j) - WA(idij) * CH(i, k, j);
                C1(i, k, j) = WA(idij - 1) * CH(i, k, j) + WA(idij) * CH(i - 1, k, j);
            }
        }
    }
}

/* Trial factors 4, 2, 3, 5, then every odd number. A 2 found after other
 * factors moves to the front, so every even radix comes before the odd ones
 * and the odd-radix passes always see an odd ido. */
void factorize(int n, int *factors)
{
    static const int ntryh[4] = {4, 2, 3, 5};
    int nl = n, nf = 0, ntry = 0;
    for (int j = 0; nl != 1; ++j) {
        // After 5 the candidates run 7, 9, 11, ...; a composite one never divides, because its
        // prime factors are already gone. n must be at least 1, as 0 would be divided forever;
        // ysp_drft_new admits only n >= 2.
        ntry = j < 4 ? ntryh[j] : ntry + 2;
        while (nl != 1 && nl % ntry == 0) {
            nl /= ntry;
            ++nf;
            factors[nf + 1] = ntry;
            // n = 24 yields 4, then 2, which turns the list into 2, 4, and then 3, so factors
            // starts 24, 3, 2, 4, 3. At most one 2 turns up, as the 4s are taken out first.
            if (ntry == 2 && nf != 1) {
                for (int ib = nf; ib >= 2; --ib)
                    factors[ib + 1] = factors[ib];
                factors[2] = 2;
            }
        }
    }
    factors[0] = n;
    factors[1] = nf;
}

/* Twiddles of every stage but the last (whose ido is 1): for each j < ip,
 * (cos, sin) of i * j * l1 * 2 pi/n for i = 1 .. (ido-1)/2, ido floats apart. */
void init_twiddles(int n, const int *factors, float *wa)
{
    const int nf = factors[1];
    const float argh = kTwoPi / (float)n;
    int is = 0, l1 = 1;
    // The stage sizes (ip - 1) * ido add up to n minus the last factor, so the table fits in n
    // floats. For 24 = 2 * 4 * 3 the stages take 12 and 9 floats, 21 in all.
    for (int k1 = 1; k1 < nf; ++k1) {
        const int ip = factors[k1 + 1], l2 = l1 * ip, ido = n / l2;
        int ld = 0;
        for (int j = 1; j < ip; ++j) {
            // ld is j * l1. In the second stage of n = 24, l1 = 2, so j = 1, 2, 3 step by 30, 60
            // and 90 degrees.
            ld += l1;
            const float argld = (float)ld * argh;
            float fi = 0.0f;
            // An ido below 3 stores nothing, yet is still advances by ido, which keeps the offsets
            // equal to those the drivers compute.
            for (int i = is, ii = 3; ii <= ido; ii += 2) {
                i += 2;
                fi += 1.0f;
                const float a = fi * argld;
                wa[i - 2] = cosf(a);
                wa[i - 1] = sinf(a);
            }
            is += ido;
        }
        l1 = l2;
    }
}

} // namespace

ysp_drft_t *ysp_drft_new(int n)
{
    if (n < 2) {
        ysp_debug("real FFT of %d points refused\n", n);
        return nullptr;
    }
    // Zeroed memory leaves the pointers null, so ysp_drft_delete can release an object whose
    // construction stopped halfway.
    ysp_drft_t *d = (ysp_drft_t *)calloc(1, sizeof(*d));
    if (!d)
        return nullptr;
    d->n = n;
    d->trig_cache = (float *)calloc(3 * (size_t)n, sizeof(float));
    d->factors = (int *)calloc(kFactorSlots, sizeof(int));
    d->work = (float *)calloc(n, sizeof(float));
    if (!d->trig_cache || !d->factors || !d->work) {
        ysp_drft_delete(d);
        return nullptr;
    }
    factorize(n, d->factors);
    init_twiddles(n, d->factors, d->trig_cache + n);
    const int bits = ysp_rfft_next_pow(n);
    // Only an exact power of two passes, since the shift is compared with n itself; the limit on
    // bits keeps the shift within an int.
    if (bits < 31 && 1 << bits == n) {
        d->rfft = ysp_rfft_new(n / 2);
        if (!d->rfft) {
            ysp_drft_delete(d);
            return nullptr;
        }
        // Set only once rfft exists, so the spectrum operations can use that pointer without
        // testing it.
        d->flags |= YSP_DRFT_RADIX2;
    }
    return d;
}

void ysp_drft_delete(ysp_drft_t *drft)
{
    if (!drft)
        return;
    free(drft->trig_cache);
    free(drft->factors);
    if (drft->rfft)
        ysp_rfft_delete(drft->rfft);
    free(drft->work);
    free(drft);
}

/* The stages run from the last factor to the first, taking their twiddles
 * from the end of the table, and alternate between data and scratch; na
 * tells which of the two holds the data. */
void ysp_drft_fft(ysp_drft_t *drft, float *data)
{
    const int n = drft->n, nf = drft->factors[1];
    // The passes use trig_cache as scratch and leave work alone, which lets ysp_drft_fft2 hand in
    // work as the data.
    float *c = data, *ch = drft->trig_cache;
    const float *wa = drft->trig_cache + n;
    // Between passes na = 1 means the data is in c. It flips on entry to a pass, so inside the
    // loop 0 means read c and 1 means read ch.
    int na = 1, l2 = n, iw = n;
    for (int k1 = 1; k1 <= nf; ++k1) {
        const int ip = drft->factors[nf - k1 + 2];
        const int l1 = l2 / ip, ido = n / l2, idl1 = ido * l1;
        // Steps back over this stage's twiddles. For n = 24 the radices 3, 4, 2 get iw = 22, 13
        // and 1, the same positions the inverse visits as 1, 13, 22.
        iw -= (ip - 1) * ido;
        na = 1 - na;
        float *from = na ? ch : c, *to = na ? c : ch;
        if (ip == 4) {
            dradf4(ido, l1, from, to, wa + iw - 1, wa + iw + ido - 1, wa + iw + 2 * ido - 1);
        } else if (ip == 2) {
            dradf2(ido, l1, from, to, wa + iw - 1);
        } else {
            // dradfg reads ch when ido = 1 and cc otherwise, but leaves its result in cc. Undoing
            // the flip swaps the buffers for that first pass, which then moves data to scratch;
            // later odd passes end where they began. For n = 15 both passes leave the result in
            // scratch, so the final copy runs.
            if (ido == 1)
                na = 1 - na;
            if (na == 0) {
                dradfg(ido, ip, l1, idl1, c, c, c, ch, ch, wa + iw - 1);
                na = 1;
            } else {
                dradfg(ido, ip, l1, idl1, ch, ch, ch, c, c, wa + iw - 1);
                na = 0;
            }
        }
        l2 = l1;
    }
    if (na != 1)
        memcpy(c, ch, n * sizeof(float));
}

void ysp_drft_ifft(ysp_drft_t *drft, float *data)
{
    const int n = drft->n, nf = drft->factors[1];
    float *c = data, *ch = drft->trig_cache;
    const float *wa = drft->trig_cache + n;
    // Here na = 1 means the data is in ch, both between passes and inside them. l1 grows from 1 to
    // n as the stages consume factors.
    int na = 0, l1 = 1, iw = 1;
    for (int k1 = 1; k1 <= nf; ++k1) {
        const int ip = drft->factors[k1 + 1];
        const int l2 = ip * l1, ido = n / l2, idl1 = ido * l1;
        float *from = na ? ch : c, *to = na ? c : ch;
        if (ip == 4) {
            dradb4(ido, l1, from, to, wa + iw - 1, wa + iw + ido - 1, wa + iw + 2 * ido - 1);
            na = 1 - na;
        } else if (ip == 2) {
            dradb2(ido, l1, from, to, wa + iw - 1);
            na = 1 - na;
        } else if (ip == 3) {
            dradb3(ido, l1, from, to, wa + iw - 1, wa + iw + ido - 1);
            na = 1 - na;
        } else {
            // For ido > 1 the result comes back in the buffer it was read from, so na flips only
            // at ido = 1, which is the last stage.
            dradbg(ido, ip, l1, idl1, from, from, from, to, to, wa + iw - 1);
            if (ido == 1)
                na = 1 - na;
        }
        l1 = l2;
        iw += (ip - 1) * ido;
    }
    if (na != 0)
        memcpy(c, ch, n * sizeof(float));
}
