/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The one entry point of the display driver (module "vpss") that fracclk
 * uses: sets the fractional-M value of the display pixel clock. The value
 * is the driver's to check; callers ignore the result.
 */
#ifndef VPSS_FRACM_H
#define VPSS_FRACM_H

int set_fracm(int fracm);

#endif
